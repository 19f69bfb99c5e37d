/*
 * Replays a trace of file-system calls on a model of names and inodes and lists, after each call,
 * the trees a power cut could leave on the disk. ReadTrace turns the recording's text into ops,
 * and Build hands them in order to one Model, which keeps what the program sees apart from what
 * the disk surely holds. The difference waits as name changes by directory and writes by inode,
 * until an fsync, syncfs or sync makes it durable. States combines prefixes of these waiting
 * lists: within one list only the tail can be lost, while the lists advance independently of each
 * other.
 */
#include "crash_states.h"

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <unordered_set>

namespace crashstates {

namespace {

// Stands in for content the trace does not give. Unknown() goes by this prefix, and the leading
// control byte keeps ordinary text from being taken for a mark.
constexpr char kUnknown[] = "\x01unknown content of ";

// Works on a word already split off the trace line, so an escape can carry a blank: "a%20b" gives
// "a b". A '%' with fewer than two characters after it stays as it is; stoi throws when the two
// are no number, as in "%zz".
std::string Unescaped(const std::string &text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// "/volume1/a" gives "/volume1", and "/volume1" gives "/". A path without a slash gives "/" too,
// so climbing by Parent comes to an end at "/", which the loop in Visible relies on.
std::string Parent(const std::string &path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// The disk a path lies on: a partition by its device ("/dev/keloboot2"), else the first
// component ("/volume1").
std::string Disk(const std::string &path) {
    std::size_t second = path.find('/', 1);
    // The search has to start past "/dev/", or each partition would come out as "/dev" and count
    // as the same disk.
    if (path.rfind("/dev/", 0) == 0) {
        second = path.find('/', 5);
    }
    return second == std::string::npos ? path : path.substr(0, second);
}

// The added slash keeps "/volume10/a" off the disk "/volume1".
bool OnDisk(const std::string &path, const std::string &disk) {
    return path == disk || path.rfind(disk + "/", 0) == 0;
}

// Apart from -1, which means an absent name, and from real inodes, which count from 0.
constexpr int kAnyInode = -2;

// A change of one name: the entry takes inode, or goes (inode -1); where only is set, the
// change is made only while the name holds that inode (-1: while the name is absent).
struct Change {
    std::string path;
    int inode;
    int only = kAnyInode;
};
using Step = std::vector<Change>;  // changes that reach the disk together

struct DataOp {
    bool truncate = false;
    std::uint64_t offset = 0;  // a truncate's size
    // Unset when the trace kept no bytes of the write; Apply then makes the whole content unknown.
    std::optional<std::string> bytes;
};

// pending leads from durable to current: replayed in full it gives current again, but for the
// numbers in unknown marks. A sync of the data makes the two equal and empties it.
struct Inode {
    bool dir = false;
    std::string current;
    std::string durable;
    std::vector<DataOp> pending;  // since the last sync of its data
};

// Each unknown result takes a fresh number, so contents before and after such a write compare as
// different. Known bytes written over unknown content leave it unknown; a truncate to 0 makes it
// known again. A write past the end fills the gap with zero bytes: "X" at offset 4 of "ab" gives
// "ab", two zeros and "X".
void Apply(std::string &content, const DataOp &op, int inode, int &unknowns) {
    if (op.truncate) {
        content.resize(op.offset, '\0');
        return;
    }
    if (!op.bytes || Unknown(content)) {
        content = kUnknown + std::to_string(inode) + "#" + std::to_string(++unknowns);
        return;
    }
    if (content.size() < op.offset + op.bytes->size()) {
        content.resize(op.offset + op.bytes->size(), '\0');
    }
    content.replace(op.offset, op.bytes->size(), *op.bytes);
}

// A write may reach the disk in part: each write counts as its two halves.
std::vector<DataOp> Halves(const std::vector<DataOp> &ops) {
    std::vector<DataOp> out;
    for (const auto &op : ops) {
        if (op.truncate || !op.bytes || op.bytes->size() < 2) {
            out.push_back(op);
            continue;
        }
        // 5 bytes at offset 10 become 2 bytes at 10 and 3 at 12. They stay in order, so a cut may
        // leave the first half without the second, but not the reverse.
        std::size_t half = op.bytes->size() / 2;
        out.push_back({false, op.offset, op.bytes->substr(0, half)});
        out.push_back({false, op.offset + half, op.bytes->substr(half)});
    }
    return out;
}

// Inodes are known by their index in inodes_ and are not removed when their last name goes,
// because durableNames_ and waiting steps may still refer to them.
class Model {
  public:
    // The initial tree counts as fully on the disk: each name goes into both maps and nothing
    // waits. A trailing slash marks a directory and is dropped from the stored name. These
    // directories enter dirs_ as well, so Visible hides what lies in them once their names are
    // gone.
    Model(const Tree &initial, const Options &options) : options_(options) {
        for (const auto &[path, content] : initial) {
            if (!path.empty() && path.back() == '/') {
                int id = NewInode(true, "");
                std::string dir = path.substr(0, path.size() - 1);
                names_[dir] = id;
                durableNames_[dir] = id;
                dirs_.insert(dir);
            } else {
                int id = NewInode(false, content);
                names_[path] = id;
                durableNames_[path] = id;
            }
        }
    }

    void Do(const Op &op) {
        switch (op.kind) {
            case Op::Kind::Create: {
                int id = NewInode(false, "");
                Link(op.path, id);
                break;
            }
            case Op::Kind::Mkdir: {
                int id = NewInode(true, "");
                dirs_.insert(op.path);
                Link(op.path, id);
                break;
            }
            case Op::Kind::Truncate:
            case Op::Kind::Write: {
                Inode &inode = inodes_[static_cast<std::size_t>(Lookup(op.path))];
                DataOp data{op.kind == Op::Kind::Truncate, op.offset, op.data};
                // The path has its inode by now, so this second Lookup adds none; growing inodes_
                // here would leave the reference dangling.
                Apply(inode.current, data, Lookup(op.path), unknowns_);
                inode.pending.push_back(data);
                break;
            }
            case Op::Kind::Rename: {
                int id = Lookup(op.path);
                // Looked up before the name is overwritten, since vfat needs to know which inode
                // stood there.
                auto old = names_.find(op.to);
                int replaced = old != names_.end() ? old->second : -1;
                names_[op.to] = id;
                names_.erase(op.path);
                auto &steps = pending_[Parent(op.to)];
                if (options_.vfatRoots.count(Disk(op.to)) != 0) {
                    RenameOnVfat(op, id, replaced, steps);
                } else {
                    // One step for both names, so a cut shows this rename whole or not at all. It
                    // waits under the target's directory only: a sync of the source's directory
                    // does not make it durable.
                    steps.push_back({{op.to, id}, {op.path, -1}});
                }
                break;
            }
            case Op::Kind::Unlink:
            case Op::Kind::Rmdir:
                if (auto it = names_.find(op.path); it != names_.end()) {
                    entries_.erase(it->second);  // the entry goes with the name
                }
                names_.erase(op.path);
                // The inode keeps its content, as the disk may still hold the name: until the
                // directory is synced, a cut can bring the file back.
                pending_[Parent(op.path)].push_back({{op.path, -1}});
                break;
            case Op::Kind::Fsync:
                // A directory's sync keeps its changes of names; a file's, its data and, on
                // vfat, the entry it was renamed into. Neither keeps the file's own name in
                // its directory otherwise.
                CommitDir(op.path);
                if (auto it = names_.find(op.path); it != names_.end()) {
                    CommitData(inodes_[static_cast<std::size_t>(it->second)]);
                    CommitEntry(it->second);
                }
                break;
            case Op::Kind::Syncfs:
                CommitDisk(Disk(op.path));
                break;
            case Op::Kind::Sync:
                CommitDisk("");
                break;
        }
    }

    // The distinct states after a power cut now, the one with nothing lost first.
    std::vector<Tree> States() const {
        // One thing a cut may catch midway; just one of dir, inode and entry is set. Choice v
        // means that its first v steps or writes have reached the disk: 0 loses them all, size
        // loses none. An entry has size 1, written or not.
        struct Dimension {
            const std::string *dir = nullptr;  // a directory's steps, or
            int inode = -1;                    // a file's writes, or
            const Change *entry = nullptr;     // a vfat entry written with its file
            std::vector<DataOp> ops;           // with torn halves
            std::size_t size = 0;              // choices 0..size
        };
        std::vector<Dimension> dims;
        // Inodes that can have a name in some state. Writes to others would multiply the choices
        // without changing a tree. The -1 of removed names gets in too, but the loop below starts
        // at 0.
        std::unordered_set<int> reachable;
        for (const auto &[path, id] : durableNames_) {
            reachable.insert(id);
        }
        for (const auto &[id, entry] : entries_) {
            dims.push_back({nullptr, -1, &entry, {}, 1});
            reachable.insert(id);
        }
        for (const auto &[dir, steps] : pending_) {
            if (!steps.empty()) {
                dims.push_back({&dir, -1, nullptr, {}, steps.size()});
                for (const auto &step : steps) {
                    for (const auto &change : step) {
                        reachable.insert(change.inode);
                    }
                }
            }
        }
        for (int id = 0; id < static_cast<int>(inodes_.size()); ++id) {
            const Inode &inode = inodes_[static_cast<std::size_t>(id)];
            if (!inode.pending.empty() && reachable.count(id) != 0) {
                std::vector<DataOp> ops = Halves(inode.pending);
                std::size_t size = ops.size();
                dims.push_back({nullptr, id, nullptr, std::move(ops), size});
            }
        }
        std::vector<std::vector<std::size_t>> choices;
        std::vector<std::size_t> all(dims.size()), none(dims.size(), 0);
        // A double, since the product of many sizes could overflow an integer.
        double total = 1;
        for (std::size_t d = 0; d < dims.size(); ++d) {
            all[d] = dims[d].size;
            total *= static_cast<double>(dims[d].size + 1);
        }
        // Put first so that the state with nothing lost leads the result; the counting below comes
        // to it again, and seen drops the repeat.
        choices.push_back(all);
        if (total <= static_cast<double>(options_.limit)) {
            std::vector<std::size_t> c(dims.size(), 0);
            for (;;) {
                choices.push_back(c);
                std::size_t d = 0;
                // Counts like an odometer with the first dimension fastest. Sizes 1 and 2 give 00,
                // 10, 01, 11, 02, 12; then both roll over, d reaches 2 and the loop ends. With no
                // dimensions the one empty choice is added and it ends at once.
                while (d < c.size() && ++c[d] > dims[d].size) {
                    c[d++] = 0;
                }
                if (d == c.size()) {
                    break;
                }
            }
        } else {
            choices.push_back(none);
            // Too many to list, so one dimension at a time runs through its choices while the
            // others are all lost or all kept. Ten dimensions of size 9 have 10^10 combinations,
            // but give 202 choices here, repeats included. The result is then a selection of the
            // possible states.
            for (std::size_t d = 0; d < dims.size(); ++d) {
                for (std::size_t v = 0; v <= dims[d].size; ++v) {
                    for (const auto *base : {&none, &all}) {
                        std::vector<std::size_t> c = *base;
                        c[d] = v;
                        choices.push_back(c);
                    }
                }
            }
        }
        std::vector<Tree> states;
        std::set<Tree> seen;
        for (const auto &c : choices) {
            std::map<std::string, int> names = durableNames_;
            std::map<int, std::string> contents;
            for (std::size_t d = 0; d < dims.size(); ++d) {
                if (dims[d].entry != nullptr) {
                    continue;  // after every directory's changes, below
                }
                if (dims[d].dir != nullptr) {
                    const auto &steps = pending_.at(*dims[d].dir);
                    for (std::size_t s = 0; s < c[d]; ++s) {
                        ApplyStep(names, steps[s]);
                    }
                } else {
                    const Inode &inode = inodes_[static_cast<std::size_t>(dims[d].inode)];
                    std::string content = inode.durable;
                    // Starts anew for each replay, so the same prefix of writes gets the same
                    // marks in each choice and compares as equal.
                    int unknowns = 0;
                    for (std::size_t k = 0; k < c[d]; ++k) {
                        Apply(content, dims[d].ops[k], dims[d].inode, unknowns);
                    }
                    // The page cache's content stands as it is: its unknown marks match.
                    contents[dims[d].inode] = c[d] == dims[d].size ? inode.current : content;
                }
            }
            for (std::size_t d = 0; d < dims.size(); ++d) {
                if (dims[d].entry != nullptr && c[d] != 0) {
                    ApplyStep(names, {*dims[d].entry});
                }
            }
            Tree tree;
            for (const auto &[path, id] : names) {
                if (!Visible(path, names)) {
                    continue;
                }
                const Inode &inode = inodes_[static_cast<std::size_t>(id)];
                if (inode.dir) {
                    // The trailing slash is the form the constructor reads, so a state can serve
                    // as the initial tree of another run.
                    tree[path + "/"] = "";
                } else {
                    auto it = contents.find(id);
                    tree[path] = it != contents.end() ? it->second : inode.durable;
                }
            }
            // Different choices can end in the same tree. seen holds its own copy, which leaves
            // this one free to be moved.
            if (seen.insert(tree).second) {
                states.push_back(std::move(tree));
            }
        }
        return states;
    }

  private:
    // The content counts as durable at once: what a cut can take from a new file is its name,
    // which waits in its directory's steps. Growing inodes_ invalidates references into it, so do
    // not hold one across this call.
    int NewInode(bool dir, const std::string &content) {
        inodes_.push_back({dir, content, content, {}});
        return static_cast<int>(inodes_.size()) - 1;
    }

    // The inode of a path; one the trace has not seen is taken as an earlier file whose
    // content is on the disk, unknown.
    int Lookup(const std::string &path) {
        if (auto it = names_.find(path); it != names_.end()) {
            return it->second;
        }
        // The path in the mark keeps the unknown contents of two files apart.
        int id = NewInode(false, kUnknown + path);
        names_[path] = id;
        durableNames_[path] = id;
        return id;
    }

    // The program sees the name at once, the disk only with the directory's sync. After a create
    // and fsync of "/volume1/a" alone, a cut may still leave no such name.
    void Link(const std::string &path, int id) {
        names_[path] = id;
        pending_[Parent(path)].push_back({{path, id}});
    }

    // A rename on vfat: the renamed file's own entry, which points its new name at its
    // clusters with its size, is written with the file, while the directory's sync keeps the
    // rest: the replaced file's clusters freed (its name, left over them, shown as gone) or,
    // under a new name, an entry of no clusters; and the source name gone.
    void RenameOnVfat(const Op &op, int id, int replaced, std::vector<Step> &steps) {
        if (replaced >= 0) {
            // The replaced file may have an unwritten entry for this very name; left in place, it
            // could put that file back over the renamed one.
            entries_.erase(replaced);
            // Holds only while the name still has the replaced inode. If the renamed file was
            // synced first, CommitEntry has already given it the name, and this step must not take
            // it away.
            steps.push_back({{op.to, -1, replaced}});
        } else {
            // After a rename of a to a new name b and a sync of the directory alone, a cut may
            // show b empty and a gone. The condition -1 keeps the empty inode from displacing the
            // file once its own entry is written.
            steps.push_back({{op.to, NewInode(false, ""), -1}});
        }
        steps.push_back({{op.path, -1}});
        // One entry per inode: a later rename of the same file replaces the one still waiting.
        entries_[id] = {op.to, id};
    }

    void CommitEntry(int id) {
        if (auto it = entries_.find(id); it != entries_.end()) {
            ApplyStep(durableNames_, {it->second});
            entries_.erase(it);
        }
    }

    // Serves both the durable names and the trial copies in States, so a sync and a cut follow the
    // same rules. A condition is tested against the names as the changes before it left them: {b,
    // 7, only -1} is passed over when b already holds 3.
    static void ApplyStep(std::map<std::string, int> &names, const Step &step) {
        for (const auto &change : step) {
            if (change.only != kAnyInode) {
                auto it = names.find(change.path);
                if ((it != names.end() ? it->second : -1) != change.only) {
                    continue;
                }
            }
            if (change.inode < 0) {
                names.erase(change.path);
            } else {
                names[change.path] = change.inode;
            }
        }
    }

    void CommitDir(const std::string &dir) {
        auto it = pending_.find(dir);
        if (it == pending_.end()) {
            return;
        }
        for (const auto &step : it->second) {
            ApplyStep(durableNames_, step);
        }
        // Emptied, not erased from pending_: CommitDisk is walking that map when it calls here,
        // and erasing would invalidate its iterator.
        it->second.clear();
    }

    static void CommitData(Inode &inode) {
        inode.durable = inode.current;
        inode.pending.clear();
    }

    // Everything of a disk ("" for all) reaches it.
    void CommitDisk(const std::string &disk) {
        // Directories come first and vfat entries after, the order States uses too.
        for (auto &[dir, steps] : pending_) {
            if (disk.empty() || OnDisk(dir, disk)) {
                CommitDir(dir);
            }
        }
        std::unordered_set<int> onDisk;
        // Goes by the names the program sees now, so an inode unlinked by this time is left out.
        for (const auto &[path, id] : names_) {
            if (disk.empty() || OnDisk(path, disk)) {
                onDisk.insert(id);
            }
        }
        for (int id : onDisk) {
            CommitData(inodes_[static_cast<std::size_t>(id)]);
            CommitEntry(id);
        }
    }

    // A file lies in a directory the run made only while that directory is there.
    bool Visible(const std::string &path, const std::map<std::string, int> &names) const {
        // Names are kept flat, so losing a directory's name does not remove those beneath it. With
        // d made in "/volume1" and only d synced, the disk has d/f but perhaps not d, and f must
        // not show. Directories not in dirs_, such as a mount point the initial tree leaves out,
        // are taken to be there.
        for (std::string dir = Parent(path); dir != "/"; dir = Parent(dir)) {
            if (dirs_.count(dir) != 0 && names.count(dir) == 0) {
                return false;
            }
        }
        return true;
    }

    Options options_;
    std::vector<Inode> inodes_;
    std::map<std::string, int> names_;                  // as the program sees them
    std::map<std::string, int> durableNames_;           // as the disk holds them
    std::map<std::string, std::vector<Step>> pending_;  // by directory, in order
    std::map<int, Change> entries_;                     // vfat: by inode, not yet written
    std::set<std::string> dirs_;                        // directories the run made
    int unknowns_ = 0;
};

// fdatasync counts as fsync, since the model holds no metadata that would tell them apart. An
// unknown word throws, because a call passed over would put the model out of step with the trace.
Op::Kind KindOf(const std::string &word, const std::string &line) {
    static const std::map<std::string, Op::Kind> kinds = {
        {"create", Op::Kind::Create},   {"truncate", Op::Kind::Truncate},
        {"write", Op::Kind::Write},     {"rename", Op::Kind::Rename},
        {"unlink", Op::Kind::Unlink},   {"mkdir", Op::Kind::Mkdir},
        {"rmdir", Op::Kind::Rmdir},     {"fsync", Op::Kind::Fsync},
        {"fdatasync", Op::Kind::Fsync}, {"syncfs", Op::Kind::Syncfs},
        {"sync", Op::Kind::Sync}};
    auto it = kinds.find(word);
    if (it == kinds.end()) {
        throw std::runtime_error("unknown call in trace line: " + line);
    }
    return it->second;
}

}  // namespace

bool Unknown(const std::string &content) {
    return content.rfind(kUnknown, 0) == 0;
}

// Lines with other first words are passed over; a malformed "fs" line throws. Mounts and progress
// apply to the ops that follow them, a kill point to the ops before it that have none yet.
std::vector<Op> ReadTrace(const std::string &trace, const std::string &data) {
    std::vector<Op> ops;
    std::map<std::string, std::string> mounts;  // mount point -> device
    std::map<std::string, int> points;          // kill points counted by kind
    std::string progress;
    std::size_t waiting = 0;  // ops that wait for the next kill point
    std::istringstream in(trace);
    // A path by the device mounted where it lies.
    auto byDevice = [&](const std::string &path) {
        // With "/dev/keloboot2" mounted on "/mnt", "/mnt/a" becomes "/dev/keloboot2/a", so a file
        // keeps one name wherever its partition is mounted. A path under no recorded mount stays
        // as it is.
        for (const auto &[target, device] : mounts) {
            if (path == target || path.rfind(target + "/", 0) == 0) {
                return device + path.substr(target.size());
            }
        }
        return path;
    };
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string head;
        words >> head;
        if (head == "mount") {
            std::string source, target, type;
            // A line that ends before its result keeps -1 and counts as a failed mount, which must
            // not redirect paths.
            int result = -1;
            words >> source >> target >> type >> result;
            if (result == 0) {
                mounts[target] = source;
            }
        } else if (head == "umount") {
            std::string target;
            words >> target;
            mounts.erase(target);
        } else if (head == "progress") {
            progress = line.size() > 9 ? line.substr(9) : "";
        } else if (head == "point") {
            std::string kind;
            words >> kind;
            // The second "point write" line gives "write:2", the KIND:N form that
            // CALL_RECORDER_KILL_AT takes. Ops after the last point get no name.
            std::string name = kind + ":" + std::to_string(++points[kind]);
            for (; waiting < ops.size(); ++waiting) {
                ops[waiting].killPoint = name;
            }
        } else if (head == "fs") {
            std::string word;
            words >> word;
            Op op;
            op.kind = KindOf(word, line);
            op.line = line;
            op.progress = progress;
            if (op.kind != Op::Kind::Sync) {
                std::string path;
                if (!(words >> path)) {
                    throw std::runtime_error("no path in trace line: " + line);
                }
                op.path = byDevice(Unescaped(path));
            }
            if (op.kind == Op::Kind::Rename) {
                std::string to;
                if (!(words >> to)) {
                    throw std::runtime_error("no target in trace line: " + line);
                }
                op.to = byDevice(Unescaped(to));
            } else if (op.kind == Op::Kind::Truncate) {
                if (!(words >> op.offset)) {
                    throw std::runtime_error("no size in trace line: " + line);
                }
            } else if (op.kind == Op::Kind::Write) {
                std::uint64_t length = 0;
                long long at = -1;
                if (!(words >> op.offset >> length >> at)) {
                    throw std::runtime_error("bad write in trace line: " + line);
                }
                // A negative position means the bytes were not kept: op.data stays unset and the
                // file's content becomes unknown.
                if (at >= 0) {
                    // substr would quietly return fewer bytes than the write had, so the range is
                    // checked first.
                    if (static_cast<std::uint64_t>(at) + length > data.size()) {
                        throw std::runtime_error("write beyond the data file: " + line);
                    }
                    op.data = data.substr(static_cast<std::size_t>(at), length);
                }
            }
            ops.push_back(std::move(op));
        }
    }
    return ops;
}

// visit is called once per op, with the states a cut between that op and the next could leave; the
// initial tree by itself is not visited. The Moment is a temporary, so visit must copy what it
// wants to keep.
void Build(const Tree &initial, const std::vector<Op> &ops, const Options &options,
           const std::function<void(const Op &, const Moment &)> &visit) {
    Model model(initial, options);
    for (std::size_t i = 0; i < ops.size(); ++i) {
        model.Do(ops[i]);
        visit(ops[i], Moment{i, model.States()});
    }
}

}  // namespace crashstates
