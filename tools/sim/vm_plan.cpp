/*
 * Flattens a run's plan and the guest's syslog lines into text and rebuilds them from it. Writer
 * appends fields and Reader takes them off front to back; no field carries a name or a type, so an
 * encoder and its decoder must handle the same fields in the same order. Lists, maps and devices
 * are preceded by their count, while syslog lines simply run to the end of the text.
 */
#include "vm_plan.h"

#include <stdexcept>

namespace kelosim {

namespace {

// Every field is "<length>:<bytes>;", so arguments and messages carry any byte.
class Writer {
  public:
    // "abc" becomes "3:abc;" and an empty string "0:;".
    Writer &operator<<(const std::string &field) {
        text_ += std::to_string(field.size()) + ":" + field + ";";
        return *this;
    }
    // Numbers travel as decimal text: 42 becomes "2:42;". Ints and bools convert to this overload,
    // so true is "1:1;".
    Writer &operator<<(long long number) { return *this << std::to_string(number); }
    std::string text_;
};

class Reader {
  public:
    explicit Reader(const std::string &text) : text_(text) {}
    bool AtEnd() const { return pos_ == text_.size(); }
    std::string Next() {
        std::size_t colon = text_.find(':', pos_);
        // The length prefix must have 1 to 12 characters.
        if (colon == std::string::npos || colon == pos_ || colon - pos_ > 12) {
            throw std::runtime_error("kelosim: a malformed virtual-appliance record");
        }
        std::size_t length = std::stoul(text_.substr(pos_, colon - pos_));
        // The closing ';' must lie inside the text. In "3:abc;" the colon is at 1, so the ';' is
        // expected at 5, and the next field starts at 6, the end.
        if (colon + 1 + length >= text_.size() || text_[colon + 1 + length] != ';') {
            throw std::runtime_error("kelosim: a virtual-appliance record cut short");
        }
        std::string field = text_.substr(colon + 1, length);
        pos_ = colon + 2 + length;
        return field;
    }
    long long Number() { return std::stoll(Next()); }

  private:
    // Held by reference: the text must outlive the Reader.
    const std::string &text_;
    std::size_t pos_ = 0;
};

void PutList(Writer &w, const std::vector<std::string> &list) {
    w << static_cast<long long>(list.size());
    for (const auto &item : list) {
        w << item;
    }
}

std::vector<std::string> GetList(Reader &r) {
    std::vector<std::string> list(static_cast<std::size_t>(r.Number()));
    for (auto &item : list) {
        item = r.Next();
    }
    return list;
}

}  // namespace

std::string EncodePlan(const VmPlan &plan) {
    Writer w;
    PutList(w, plan.argv);
    w << plan.options.cwd << plan.options.argv0
      << static_cast<long long>(plan.options.timeout.count());
    w << static_cast<long long>(plan.options.env.size());
    for (const auto &[name, value] : plan.options.env) {
        w << name << value;
    }
    w << plan.hostname;
    PutList(w, plan.hostBinds);
    w << static_cast<long long>(plan.simEnv.size());
    for (const auto &[name, value] : plan.simEnv) {
        w << name << value;
    }
    w << static_cast<long long>(plan.devices.size());
    for (const auto &d : plan.devices) {
        w << d.name << d.fsType << static_cast<long long>(d.sizeMiB) << d.block << d.mountPoint
          << d.readOnly << d.disk << d.partition << d.logged;
    }
    return w.text_;
}

VmPlan DecodePlan(const std::string &text) {
    Reader r(text);
    VmPlan plan;
    plan.argv = GetList(r);
    plan.options.cwd = r.Next();
    plan.options.argv0 = r.Next();
    plan.options.timeout = std::chrono::seconds(r.Number());
    // The count is read once, before the pairs; zero leaves the map empty.
    for (long long n = r.Number(); n > 0; --n) {
        // The name is read in a statement of its own: in one assignment the right side would be
        // evaluated first, swapping name and value.
        std::string name = r.Next();
        plan.options.env[name] = r.Next();
    }
    plan.hostname = r.Next();
    plan.hostBinds = GetList(r);
    for (long long n = r.Number(); n > 0; --n) {
        std::string name = r.Next();
        plan.simEnv[name] = r.Next();
    }
    for (long long n = r.Number(); n > 0; --n) {
        VmDevice d;
        d.name = r.Next();
        d.fsType = r.Next();
        d.sizeMiB = static_cast<std::uint64_t>(r.Number());
        d.block = r.Number() != 0;
        d.mountPoint = r.Next();
        d.readOnly = r.Number() != 0;
        d.disk = r.Next();
        d.partition = static_cast<int>(r.Number());
        d.logged = r.Number() != 0;
        plan.devices.push_back(d);
    }
    // Text left over means the two sides disagree about the fields; a plan without a command is
    // refused as well.
    if (!r.AtEnd() || plan.argv.empty()) {
        throw std::runtime_error("kelosim: a malformed virtual-appliance plan");
    }
    return plan;
}

std::string EncodeSyslog(const std::vector<SyslogLine> &lines) {
    Writer w;
    for (const auto &line : lines) {
        w << line.severity << line.facility << line.ident << line.message;
    }
    return w.text_;
}

std::vector<SyslogLine> DecodeSyslog(const std::string &text) {
    Reader r(text);
    std::vector<SyslogLine> lines;
    // With no count in front, empty text gives no lines, and a line that breaks off inside its
    // four fields throws in Next.
    while (!r.AtEnd()) {
        SyslogLine line;
        line.severity = static_cast<int>(r.Number());
        line.facility = static_cast<int>(r.Number());
        line.ident = r.Next();
        line.message = r.Next();
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace kelosim
