// The live view of an update's progress: what the progress and message files say, in words a
// person reads. Fed with the changes of the two files as they come (from the files themselves
// or from a recorded sequence), it gives the lines to show.
#ifndef TOOLS_PROGRESS_PROGRESS_VIEW_H
#define TOOLS_PROGRESS_PROGRESS_VIEW_H

#include <cstdint>
#include <optional>
#include <string>

namespace progress {

enum class Style {
    Plain,     // one line per change, not a terminal
    Terminal,  // one line redrawn in place, a clear final line
    Json,      // one JSON object per change, for other programs
};

struct Options {
    Style style = Style::Plain;
    int width = 80;      // of the terminal
    bool color = false;  // only on a terminal, and never with NO_COLOR
};

// The state of a run as the records tell it.
struct State {
    long elapsedMs = 0;
    std::string record;                 // "P:60", without the trailing blanks
    std::string phase;                  // "analysis", "boot media", "staging", "finished"
    int percent = 0;                    // of the whole run
    std::string step;                   // what the run does now, in words, when the record tells
    std::optional<std::int64_t> bytes;  // written by the extraction so far
    std::optional<double> rate;         // bytes a second over the last change
    std::string message;                // the message file's "extramsg"
    bool done = false;
    std::optional<int> status;  // the exit status, once done
};

class View {
  public:
    explicit View(Options options) : options_(options) {}

    // A progress record (the file's bytes, as read) at elapsedMs: the text to print, "" when
    // nothing changed.
    std::string Progress(long elapsedMs, const std::string &bytes);
    // The message file's value of "extramsg".
    std::string Message(long elapsedMs, const std::string &text);
    // The size of the extraction's output.
    std::string Extracted(long elapsedMs, std::int64_t bytes);
    // A tick of the clock: on a terminal the line again with the time gone by.
    std::string Tick(long elapsedMs);

    const State &Now() const { return state_; }

  private:
    std::string Render() const;
    std::string Line() const;
    std::string Json() const;

    Options options_;
    State state_;
    long bytesAtMs_ = 0;
};

// The phase a record's letter stands for: "analysis", "boot media", "staging", "finished".
const char *PhaseName(char letter);
// What the run does after the record, in words. The long steps that say nothing (the pause
// before each read-back, the flush) are named, so a bar never looks stuck.
std::string Step(char letter, int value);

// The record in bytes as a reader takes it: the letter and the signed number between the
// first and second colon ("P:60"), or "" when the bytes are no record.
std::string ParseRecord(const std::string &bytes, char *letter, int *value);

}  // namespace progress

#endif
