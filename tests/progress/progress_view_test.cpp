// The progress view on the records of a full update and of a failed one, in its three forms,
// and following files that a writer changes.
#include "progress_view.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

using progress::Options;
using progress::Style;
using progress::View;

// A change: ms, and either a progress record's bytes, a message, or an extraction's size.
struct Change {
    long ms;
    char kind;  // 'p', 'm', 'x'
    std::string text;
};

// The records of a full update as the program writes them (with their trailing blanks).
const std::vector<Change> kFullUpdate = {
    {0, 'p', "A:10:      "},    {40, 'p', "P:0:      "},     {90, 'p', "P:40:      "},
    {140, 'p', "P:60:      "},  {5180, 'p', "P:80:      "},  {5240, 'p', "C:0:      "},
    {5300, 'x', "1000000"},     {5400, 'x', "21000000"},     {5410, 'p', "C:69:      "},
    {5600, 'p', "C:70:      "}, {5620, 'p', "C:100:      "}, {5625, 'p', "R:0:      "},
};

// A run that fails in the boot-media phase after saying why in the message file.
const std::vector<Change> kFailedUpdate = {
    {0, 'p', "A:10:      "},
    {40, 'p', "P:0:      "},
    {60, 'm', "The boot partition has no room for the new images"},
    {70, 'p', "P:-16:      "},
};

std::string Feed(View &view, const std::vector<Change> &changes) {
    std::string out;
    for (const auto &c : changes) {
        out += c.kind == 'p'   ? view.Progress(c.ms, c.text)
               : c.kind == 'm' ? view.Message(c.ms, c.text)
                               : view.Extracted(c.ms, std::stoll(c.text));
    }
    return out;
}

}  // namespace

TEST(ProgressView, PlainLinesOfAFullUpdateAndOfAFailedOne) {
    View full(Options{});
    EXPECT_EQ(Feed(full, kFullUpdate),
              "   0.0s analysis     1% checking the release and the system\n"
              "   0.0s boot media  10% backing up and writing the boot images\n"
              "   0.1s boot media  26% backing up and writing the boot images\n"
              "   0.1s boot media  34% waiting before the read-back of the boot images\n"
              "   5.2s boot media  42% verifying and updating the boot loader\n"
              "   5.2s staging     50% extracting the system archive\n"
              "   5.3s staging     50% extracting the system archive, 1.0 MB\n"
              "   5.4s staging     50% extracting the system archive, 21.0 MB at 200.0 MB/s\n"
              "   5.4s staging     84% extracting the system archive, 21.0 MB at 200.0 MB/s\n"
              "   5.6s staging     85% moving the payloads and flushing them to the disk\n"
              "   5.6s staging    100% staged\n"
              "   5.6s finished   100% the update is done\n");
    EXPECT_EQ(full.Now().status, 0);
    View failed(Options{});
    std::string out = Feed(failed, kFailedUpdate);
    EXPECT_NE(
        out.find("   0.1s boot media  10% failed: no room for the release, or the boot images "
                 "could not be installed (exit status 16) | The boot partition has no room "
                 "for the new images\n"),
        std::string::npos)
        << out;
    EXPECT_EQ(failed.Now().status, 16);
    // Once the run has ended, nothing more is shown.
    EXPECT_EQ(failed.Progress(80, "R:0:      "), "");
}

TEST(ProgressView, ARecordIsReadAsTheUpdaterWritesIt) {
    const struct {
        const char *bytes;
        const char *record;  // "" for no record
    } cases[] = {
        {"P:60:      ", "P:60"},
        {"C:-26:      ", "C:-26"},
        {"P:8:      0:      ", "P:8"},  // an older, longer record's tail after the blanks
        {"", ""},
        {"P60:", ""},
        {"p:60:", ""},
        {"P:6x:", ""},
        {"P:99999:", ""},
    };
    for (const auto &c : cases) {
        char letter = 0;
        int value = 0;
        EXPECT_EQ(progress::ParseRecord(c.bytes, &letter, &value), c.record) << c.bytes;
    }
    // The same record again, or no record, shows nothing.
    View view(Options{});
    EXPECT_NE(view.Progress(0, "P:60:      "), "");
    EXPECT_EQ(view.Progress(10, "P:60:      "), "");
    EXPECT_EQ(view.Progress(20, "garbage"), "");
}

TEST(ProgressView, JsonObjectsCarryTheStateAndTheEndsMeaning) {
    View view(Options{.style = Style::Json});
    std::string out = Feed(view, kFailedUpdate);
    std::string last = out.substr(out.rfind('{'));
    EXPECT_EQ(last,
              "{\"elapsed_ms\":70,\"record\":\"P:-16\",\"phase\":\"boot media\",\"percent\":10,"
              "\"step\":\"failed: no room for the release, or the boot images could not be "
              "installed\",\"message\":\"The boot partition has no room for the new images\","
              "\"done\":true,\"status\":16,\"meaning\":\"no room for the release, or the boot "
              "images could not be installed\"}\n");
    // A message with quotes and a control character stays one valid JSON string.
    View quoted(Options{.style = Style::Json});
    std::string line = quoted.Message(0, "say \"no\"\tnow");
    EXPECT_NE(line.find("\"message\":\"say \\\"no\\\"\\u0009now\""), std::string::npos) << line;
}

TEST(ProgressView, OnATerminalOneLineIsRedrawnCutToItsWidthAndTheLastStays) {
    const struct {
        int width;
        bool color;
    } terminals[] = {{80, false}, {40, false}, {80, true}};
    for (const auto &t : terminals) {
        View view(Options{.style = Style::Terminal, .width = t.width, .color = t.color});
        std::string out = Feed(view, kFullUpdate);
        // Every change redraws the one line: back to its start, the line cleared.
        std::size_t redraws = 0;
        for (std::size_t at = 0; (at = out.find("\r\033[K", at)) != std::string::npos; ++at) {
            ++redraws;
        }
        EXPECT_EQ(redraws, 12u);
        // Only the final line ends with a line break.
        EXPECT_EQ(out.find('\n'), out.size() - 1);
        std::string last = out.substr(out.rfind("\r\033[K") + 4);
        last.pop_back();
        if (t.color) {
            EXPECT_EQ(last.rfind("\033[32m", 0), 0u) << last;
            last = last.substr(5, last.size() - 9);
        }
        const std::string whole =
            "   5.6s finished   100% [####################] the update is done";
        EXPECT_EQ(last, whole.substr(0, std::min<std::size_t>(
                                            whole.size(), static_cast<std::size_t>(t.width - 1))));
        // The clock moves the line on between changes, but not after the end.
        EXPECT_EQ(view.Tick(9000), "");
    }
    View running(Options{.style = Style::Terminal});
    running.Progress(0, "P:60:      ");
    EXPECT_NE(running.Tick(3000).find("   3.0s boot media"), std::string::npos);
}

// The command follows files in a private directory as a writer changes them, and ends with
// the run's status.
TEST(ProgressView, TheCommandFollowsTheFilesUntilTheRunEnds) {
    char dir[] = "/tmp/progress-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const fs::path base = dir;
    const std::string progressFile = base / "update.progress";
    const std::string output = base / "out";
    pid_t pid = fork();
    if (pid == 0) {
        FILE *out = freopen(output.c_str(), "w", stdout);
        (void)out;
        execl(KELOPROGRESS_BIN, "keloprogress", "--progress", progressFile.c_str(), "--message",
              (base / "update.message").c_str(), "--volume", base.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    for (const char *record : {"A:10:      ", "P:0:      ", "C:0:      ", "C:-26:      "}) {
        usleep(200 * 1000);
        std::ofstream(progressFile) << record;
        if (std::string(record) == "C:0:      ") {
            std::ofstream(base / "update.message") << "extramsg=\"The volume is full\"\n";
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 26) << status;
    std::ifstream in(output);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("analysis"), std::string::npos) << text;
    EXPECT_NE(text.find("failed: the system archive could not be staged on the volume (exit "
                        "status 26) | The volume is full"),
              std::string::npos)
        << text;
    fs::remove_all(base);
}

// The recorded runs of the real updater: whatever their records say (an extraction whose
// share runs past the 70 its span ends at, before the staging reports C:70), the share shown
// never goes back, in plain lines as in JSON, and the run ends at 100.
TEST(ProgressView, TheShareShownNeverGoesBackOverARecordedRun) {
    const struct {
        const char *name;
        const char *option;
        std::regex percent;
    } styles[] = {
        {"plain lines", "", std::regex(R"(^ *[0-9.]+s .{10} *([0-9]+)% )")},
        {"JSON", "--json", std::regex(R"("percent":([0-9]+),)")},
    };
    int runs = 0;
    for (const auto &run : fs::directory_iterator(PROGRESS_RUNS_DIR)) {
        ++runs;
        SCOPED_TRACE(run.path().filename().string());
        for (const auto &style : styles) {
            SCOPED_TRACE(style.name);
            const std::string command = std::string(KELOPROGRESS_BIN) + " " + style.option +
                                        " --replay " + run.path().string();
            FILE *out = popen(command.c_str(), "r");
            ASSERT_NE(out, nullptr);
            std::vector<int> shown;
            char line[1024];
            while (fgets(line, sizeof line, out) != nullptr) {
                std::cmatch m;
                EXPECT_TRUE(std::regex_search(line, m, style.percent)) << line;
                shown.push_back(m.empty() ? -1 : std::stoi(m[1].str()));
            }
            EXPECT_EQ(pclose(out), 0);
            ASSERT_FALSE(shown.empty());
            for (std::size_t i = 1; i < shown.size(); ++i) {
                EXPECT_GE(shown[i], shown[i - 1]) << "line " << i + 1;
            }
            EXPECT_EQ(shown.back(), 100);
        }
    }
    EXPECT_GT(runs, 0);
}
