// The explanation of an update run that failed or was cut short, in a few sentences a person
// can act on: which phase and step failed, what the exit status means, what the log says
// caused it, whether the boot partition was rolled back and verifies, whether the backup
// directory is there and whole, and what to do next. It reads only what it is given: the
// files of a running appliance or those a customer sent.
#ifndef TOOLS_EXPLAIN_FAILURE_EXPLANATION_H
#define TOOLS_EXPLAIN_FAILURE_EXPLANATION_H

#include <optional>
#include <string>
#include <vector>

#include "updater/boot/update_record.h"

namespace explain {

// A directory checked against its own checksum list.
struct Directory {
    std::string path;  // as the explanation names it
    std::string root;  // where its files were read
    bool present = false;
    bool listed = false;             // it has its checksum list
    std::vector<std::string> files;  // its regular files, the list last
    std::vector<std::string> findings;
    bool Verifies() const { return present && listed && findings.empty(); }
};

// A directory's state now; absent when there is none at path.
Directory ReadDirectory(const std::string &path);

struct Evidence {
    std::optional<std::string> updateLog;            // the update log's text
    std::optional<std::vector<std::string>> syslog;  // the updater's messages, in order
    std::optional<std::string> progress;             // the progress file's bytes
    std::optional<std::string> message;              // the message file's "extramsg"
    std::optional<Directory> boot;                   // not checked when absent
    std::string bootNote;                            // why the boot partition was not checked
    Directory backup;
    std::string volume = "/volume1";
    std::string bootDevice = "/dev/keloboot2";
    std::optional<long> runningPid;      // the holder of the update lock, when one runs
    std::optional<UpdateRecord> record;  // the update record an unfinished run left
    std::string recordPath;              // where it was read
    std::string recordNote;              // why there is none to read, when that tells something
};

// A path as a shell takes it, whatever it holds; quoted only when it needs to be.
std::string ShellQuoted(const std::string &text);

// The updater's own messages in a syslog file's text ("... updater: TEXT" or
// "... updater[PID]: TEXT"), in order. Text without the syslog prefix is taken line by line
// as the messages themselves (the lines a customer copied out).
std::vector<std::string> UpdaterMessages(const std::string &syslogText);

struct Explanation {
    enum class Outcome { Succeeded, Running, Failed, CutShort, Unknown };
    Outcome outcome = Outcome::Unknown;
    std::optional<int> status;  // the exit status, when the run ended and said it
    std::string text;           // the sentences, one a line
};

Explanation Explain(const Evidence &evidence);

}  // namespace explain

#endif
