/*
 * Turns raw progress records, messages and byte counts into text to print. Progress, Message and
 * Extracted each compare the input with state_, store what changed and hand over to Render, which
 * writes the state as JSON or as a readable line; an empty return means there is nothing to print.
 * A record passes through ParseRecord first, then its letter and value choose the phase, the step
 * and the overall percentage. The first failed or finished record sets done, and from then on
 * Progress, Extracted and Tick return nothing, while Message still does its work.
 */
#include "progress_view.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "updater/base/exit_status.h"

namespace progress {

namespace {

// Each phase's share of the whole run, so the bar only moves forward: analysis up to 10,
// the boot media up to 50, the staging up to 100.
int Overall(char letter, int value) {
    // Integer arithmetic, rounded down: P at 60 gives 10 + 24 = 34, C at 70 gives 50 + 35 = 85.
    // Line relies on the second figure to tell when the extraction is over.
    switch (letter) {
        case 'A':
            return value * 10 / 100;
        case 'P':
            return 10 + value * 40 / 100;
        case 'C':
            return 50 + value * 50 / 100;
        default:
            return 100;
    }
}

std::string Quoted(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Decimal megabytes, not MiB: 12345678 bytes give "12.3 MB".
std::string Megabytes(std::int64_t bytes) {
    char text[32];
    snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

}  // namespace

const char *PhaseName(char letter) {
    switch (letter) {
        case 'A':
            return "analysis";
        case 'P':
            return "boot media";
        case 'C':
            return "staging";
        case 'R':
        case 'S':
            return "finished";
        default:
            return "unknown";
    }
}

// The values 60 in P and 70 in C are matched exactly because each marks a pause; values on either
// side belong to the work before or after it. Other letters give "", and Progress words the end of
// a run itself.
std::string Step(char letter, int value) {
    if (letter == 'A') {
        return "checking the release and the system";
    }
    if (letter == 'P') {
        if (value < 60) {
            return "backing up and writing the boot images";
        }
        if (value == 60) {
            return "waiting before the read-back of the boot images";
        }
        return value < 100 ? "verifying and updating the boot loader" : "boot media done";
    }
    if (letter == 'C') {
        if (value < 70) {
            return "extracting the system archive";
        }
        return value == 70 ? "moving the payloads and flushing them to the disk" : "staged";
    }
    return "";
}

// The second colon is required, so a record cut short such as "P:60" is refused, while "P:60:"
// gives 'P', 60 and "P:60". The shortest record, "A:0:", has four bytes. On refusal *letter and
// *value stay untouched.
std::string ParseRecord(const std::string &bytes, char *letter, int *value) {
    if (bytes.size() < 4 || !std::isupper(static_cast<unsigned char>(bytes[0])) ||
        bytes[1] != ':') {
        return "";
    }
    std::size_t end = bytes.find(':', 2);
    if (end == std::string::npos || end == 2) {
        return "";
    }
    const std::string number = bytes.substr(2, end - 2);
    char *rest = nullptr;
    long parsed = std::strtol(number.c_str(), &rest, 10);
    // Refuses anything left after the digits. A number too large for long comes back from strtol
    // as the type's limit, so the range test catches it too, and the later cast to int loses
    // nothing.
    if (rest == nullptr || *rest != '\0' || parsed < -1000 || parsed > 1000) {
        return "";
    }
    *letter = bytes[0];
    *value = static_cast<int>(parsed);
    return bytes.substr(0, end);
}

std::string View::Progress(long elapsedMs, const std::string &bytes) {
    char letter = 0;
    int value = 0;
    std::string record = ParseRecord(bytes, &letter, &value);
    // The comparison covers the text before the second colon, so a file rewritten with the same
    // letter and number prints nothing.
    if (record.empty() || record == state_.record || state_.done) {
        return "";
    }
    state_.elapsedMs = elapsedMs;
    state_.record = record;
    state_.phase = PhaseName(letter);
    // Tested before the letter, so a negative value means failure in any phase. "C:-5:" gives
    // status 5 and leaves percent where the run had got to.
    if (value < 0) {
        // A run that fails writes minus its exit status in the phase it failed in.
        state_.done = true;
        state_.status = -value;
        state_.step = std::string("failed: ") + UPDTExitStatusMeaning(-value);
    } else if (letter == 'R' || letter == 'S') {
        state_.done = true;
        state_.status = 0;
        state_.percent = 100;
        state_.step = UPDTExitStatusMeaning(0);
    } else {
        // Keeps the higher figure, so a record with a lower value changes the step but does not
        // pull the bar back.
        state_.percent = std::max(state_.percent, Overall(letter, value));
        state_.step = Step(letter, value);
    }
    return Render();
}

// Does not look at done, so a message arriving after the final record still gets through.
std::string View::Message(long elapsedMs, const std::string &text) {
    if (text == state_.message) {
        return "";
    }
    state_.elapsedMs = elapsedMs;
    state_.message = text;
    return Render();
}

std::string View::Extracted(long elapsedMs, std::int64_t bytes) {
    // An unchanged count leaves bytesAtMs_ alone, so the next rate is averaged over the whole
    // pause.
    if (state_.done || (state_.bytes && *state_.bytes == bytes)) {
        return "";
    }
    // Needs an earlier count and a later time, which also rules out a division by zero; otherwise
    // the old rate stays. From 1000000 bytes at 2000 ms to 3000000 at 2500 ms gives 4000000 bytes
    // a second. Must come before the new count and time overwrite the old ones.
    if (state_.bytes && elapsedMs > bytesAtMs_) {
        state_.rate = static_cast<double>(bytes - *state_.bytes) * 1000.0 /
                      static_cast<double>(elapsedMs - bytesAtMs_);
    }
    state_.bytes = bytes;
    bytesAtMs_ = elapsedMs;
    state_.elapsedMs = elapsedMs;
    return Render();
}

std::string View::Tick(long elapsedMs) {
    // Silent until the first record, and again after the end so that the final line is not
    // repeated.
    if (options_.style != Style::Terminal || state_.done || state_.record.empty()) {
        return "";
    }
    state_.elapsedMs = elapsedMs;
    return Render();
}

std::string View::Render() const {
    if (options_.style == Style::Json) {
        return Json() + "\n";
    }
    std::string line = Line();
    if (options_.style == Style::Plain) {
        return line + "\n";
    }
    // One line redrawn: back to its start, cleared; cut to the terminal; a final line stays.
    if (static_cast<int>(line.size()) > options_.width - 1) {
        line.resize(static_cast<std::size_t>(std::max(options_.width - 1, 0)));
    }
    // Added after the cut, so the colour codes take no part in the width and the closing reset
    // cannot be cut off.
    if (state_.done && options_.color) {
        line = (state_.status == 0 ? "\033[32m" : "\033[31m") + line + "\033[0m";
    }
    return "\r\033[K" + line + (state_.done ? "\n" : "");
}

// The phase is padded to ten characters, the length of "boot media"; a longer name would shift the
// columns after it.
std::string View::Line() const {
    char head[64];
    snprintf(head, sizeof head, "%6.1fs %-10s %3d%% ",
             static_cast<double>(state_.elapsedMs) / 1000.0, state_.phase.c_str(), state_.percent);
    std::string line = head;
    if (options_.style == Style::Terminal) {
        constexpr int kBar = 20;
        // Rounded down: 34 percent fills 6 of the 20 places.
        const int filled = state_.percent * kBar / 100;
        line += "[" + std::string(static_cast<std::size_t>(filled), '#') +
                std::string(static_cast<std::size_t>(kBar - filled), '.') + "] ";
    }
    line += state_.step;
    // The byte count is shown just while the archive is being extracted, which ends at C:70, or 85
    // percent overall. It stays in the state afterwards and still appears in JSON.
    if (state_.bytes && !state_.done && state_.record.rfind("C:", 0) == 0 &&
        state_.percent < Overall('C', 70)) {
        line += ", " + Megabytes(*state_.bytes);
        if (state_.rate) {
            line += " at " + Megabytes(static_cast<std::int64_t>(*state_.rate)) + "/s";
        }
    }
    if (state_.done && state_.status && *state_.status != 0) {
        line += " (exit status " + std::to_string(*state_.status) + ")";
    }
    if (!state_.message.empty()) {
        line += " | " + state_.message;
    }
    return line;
}

// The fields bytes, rate, status and meaning are left out until they are known, so a reader must
// accept an object without them.
std::string View::Json() const {
    std::string json =
        "{\"elapsed_ms\":" + std::to_string(state_.elapsedMs) +
        ",\"record\":" + Quoted(state_.record) + ",\"phase\":" + Quoted(state_.phase) +
        ",\"percent\":" + std::to_string(state_.percent) + ",\"step\":" + Quoted(state_.step);
    if (state_.bytes) {
        json += ",\"bytes\":" + std::to_string(*state_.bytes);
    }
    if (state_.rate) {
        json += ",\"rate\":" + std::to_string(static_cast<std::int64_t>(*state_.rate));
    }
    json +=
        ",\"message\":" + Quoted(state_.message) + ",\"done\":" + (state_.done ? "true" : "false");
    if (state_.status) {
        json += ",\"status\":" + std::to_string(*state_.status) +
                ",\"meaning\":" + Quoted(UPDTExitStatusMeaning(*state_.status));
    }
    return json + "}";
}

}  // namespace progress
