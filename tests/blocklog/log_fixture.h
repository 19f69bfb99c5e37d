// Write logs made by hand for the tests, laid out as the guest's logging target lays them
// out, and a private directory to keep them in.
#ifndef TESTS_BLOCKLOG_LOG_FIXTURE_H
#define TESTS_BLOCKLOG_LOG_FIXTURE_H

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "log_reader.h"

namespace blocklog_test {

class Scratch {
  public:
    Scratch() {
        std::string name =
            (std::filesystem::temp_directory_path() / "blocklog-test-XXXXXX").string();
        if (mkdtemp(name.data()) == nullptr) {
            throw std::runtime_error("no scratch directory at " + name);
        }
        root_ = name;
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

    std::string operator/(const std::string &name) const { return root_ + "/" + name; }

  private:
    std::string root_;
};

inline std::string Save(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

inline std::string Load(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The bytes of a log: a super block, then each entry's header block and its data blocks.
class LogWriter {
  public:
    explicit LogWriter(std::uint32_t sectorSize = 512) : sectorSize_(sectorSize) {}

    // A write of data (whole sectors); each write gets its own letter for the tests' pictures.
    std::size_t Write(std::uint64_t sector, const std::string &data, std::uint64_t flags = 0) {
        letters_[entries_] = static_cast<char>('a' + letters_.size());
        data_[entries_] = data;
        return Add(sector, data.size() / sectorSize_, flags, "", data);
    }
    // A write of sectors, each filled with one byte of its own.
    std::size_t Fill(std::uint64_t sector, std::uint64_t sectors, std::uint64_t flags = 0) {
        std::string data;
        for (std::uint64_t i = 0; i < sectors; ++i) {
            data.append(sectorSize_, static_cast<char>(0x40 + 16 * entries_ + i));
        }
        return Write(sector, data, flags);
    }
    std::size_t Discard(std::uint64_t sector, std::uint64_t sectors) {
        letters_[entries_] = '0';
        return Add(sector, sectors, blocklog::kDiscard, "", "");
    }
    std::size_t Flush() { return Add(0, 0, blocklog::kFlush, "", ""); }
    std::size_t Mark(const std::string &text) { return Add(0, 0, blocklog::kMark, text, ""); }
    // The count the super block holds; by default every entry.
    void Count(std::uint64_t counted) { counted_ = counted; }

    std::string Bytes() const {
        std::string super = Block();
        Put(super, 0, 0x6a736677736872ULL, 8);
        Put(super, 8, 1, 8);
        Put(super, 16, counted_ ? *counted_ : entries_, 8);
        Put(super, 24, sectorSize_, 4);
        return super + body_;
    }
    std::string Save(const std::string &path) const { return blocklog_test::Save(path, Bytes()); }

    // The letter of a write ('0' for a discard) and the bytes it carried.
    char Letter(std::size_t entry) const { return letters_.at(entry); }
    const std::string &Data(std::size_t entry) const { return data_.at(entry); }
    std::uint32_t SectorSize() const { return sectorSize_; }

  private:
    std::string Block() const { return std::string(sectorSize_, '\0'); }
    static void Put(std::string &block, std::size_t at, std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i) {
            block[at + i] = static_cast<char>(value >> (8 * i) & 0xff);
        }
    }
    std::size_t Add(std::uint64_t sector, std::uint64_t sectors, std::uint64_t flags,
                    const std::string &mark, const std::string &data) {
        std::string header = Block();
        Put(header, 0, sector, 8);
        Put(header, 8, sectors, 8);
        Put(header, 16, flags, 8);
        Put(header, 24, mark.size(), 8);
        header.replace(32, mark.size(), mark);
        body_ += header + data;
        return entries_++;
    }

    std::uint32_t sectorSize_;
    std::string body_;
    std::size_t entries_ = 0;
    std::optional<std::uint64_t> counted_;
    std::map<std::size_t, char> letters_;
    std::map<std::size_t, std::string> data_;
};

}  // namespace blocklog_test

#endif
