// The timeline: its drawing read back as XML holds the points it was given,
// and the recorder turns the wrapper's log and checkpoint file into spans
// and marks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tools/slot_client/svg_testutil.h"
#include "tools/slot_client/timeline.h"
#include "tools/slot_client/timeline_recorder.h"
#include "tools/testing/testutil.h"

namespace {

using POINTS = std::vector<std::pair<double, double>>;

POINTS pairs(const std::string& text) {
    POINTS p;
    EXPECT_TRUE(parse_pairs(text, p)) << text;
    return p;
}

// The drawn points are the steps through the description's points, held
// to the end of the axis, on one straight map from seconds and values.
void expect_steps(const std::string& drawn, const POINTS& data, double end) {
    ASSERT_GE(data.size(), 2u);
    POINTS steps{data[0]};
    for (size_t i = 1; i < data.size(); i++) {
        if (data[i].second != data[i - 1].second) steps.push_back({data[i].first, data[i - 1].second});
        steps.push_back(data[i]);
    }
    steps.push_back({end, data.back().second});
    POINTS px = pairs(drawn);
    ASSERT_EQ(px.size(), steps.size()) << drawn;
    const double ax = (px.back().first - px[0].first) / (end - steps[0].first);
    size_t k = 0;
    while (k < steps.size() && steps[k].second == steps[0].second) k++;
    ASSERT_LT(k, steps.size());
    const double ay = (px[k].second - px[0].second) / (steps[k].second - steps[0].second);
    for (size_t i = 0; i < steps.size(); i++) {
        EXPECT_NEAR(px[i].first, px[0].first + ax * (steps[i].first - steps[0].first), 0.02) << i;
        EXPECT_NEAR(px[i].second, px[0].second + ay * (steps[i].second - steps[0].second), 0.02)
            << i;
    }
    EXPECT_LT(ay, 0);  // up is more
}

TEST(Timeline, TheDrawingIsXmlHoldingThePointsItWasGiven) {
    TIMELINE tl;
    tl.title = "job <a> & b";
    // CPU stays at 2 for three messages, through a suspension: one step.
    tl.samples = {{0.9, 0, 0, -1},
                  {1.9, 2, 0, 0.125},
                  {2.9, 2, 0, 0.25},
                  {3.9, 2, 1.5, 0.375},
                  {4.9, 7.25, 1.5, 0.5}};
    tl.events = {{1.2, MARK_SUSPEND, ""},
                 {2.2, MARK_RESUME, ""},
                 {3.5, MARK_CHECKPOINT, "0 tasks done, checkpoint CPU time 1.5 s"},
                 {5.0, MARK_TASK_DONE, "1 task done"}};
    tl.spans = {{0.1, 5.0, "task 1: solver & co"}, {5.0, 6.0, "task 2: post"}};
    tl.end = 6.2;
    SVG_CONTENT svg = read_svg(timeline_svg(tl));
    ASSERT_EQ(svg.problem, "");
    ASSERT_EQ(svg.descs.size(), 3u);  // fraction, checkpoint CPU, CPU
    EXPECT_EQ(pairs(svg.descs[0]), (POINTS{{1.9, 0.125}, {2.9, 0.25}, {3.9, 0.375}, {4.9, 0.5}}));
    EXPECT_EQ(pairs(svg.descs[1]), (POINTS{{0.9, 0}, {3.9, 1.5}, {4.9, 1.5}}));
    EXPECT_EQ(pairs(svg.descs[2]), (POINTS{{0.9, 0}, {1.9, 2}, {4.9, 7.25}}));
    ASSERT_EQ(svg.points.size(), 3u);
    for (size_t i = 0; i < 3; i++) expect_steps(svg.points[i], pairs(svg.descs[i]), tl.end);

    auto has = [](const std::vector<std::string>& v, const std::string& s) {
        return std::find(v.begin(), v.end(), s) != v.end();
    };
    EXPECT_TRUE(has(svg.titles, "job <a> & b"));
    EXPECT_TRUE(has(svg.titles, "task 1: solver & co: 0.1 s to 5.0 s"));
    EXPECT_TRUE(has(svg.titles, "suspended 1.2 s to 2.2 s"));
    EXPECT_TRUE(has(svg.titles, "suspend at 1.2 s"));
    EXPECT_TRUE(has(svg.titles, "checkpoint at 3.5 s: 0 tasks done, checkpoint CPU time 1.5 s"));
    EXPECT_TRUE(has(svg.titles, "task done at 5.0 s: 1 task done"));
    EXPECT_TRUE(has(svg.texts, "task 1: solver & co"));
}

// The numbers the axes are labelled with: round ticks up to the job's end
// (which is named where it falls between them) and up to the CPU time.
TEST(Timeline, AxesEndAtTheJobsEndWithRoundTicks) {
    struct CASE {
        double end, cpu;
        std::multiset<std::string> numbers;
    } cases[] = {
        {9.3, 0.25, {"0", "2", "4", "6", "8", "9.3", "0", "0.1", "0.2", "0.3"}},
        {10.0, 7.25, {"0", "2", "4", "6", "8", "10", "0", "2", "4", "6", "8"}},
        {0.4, 0, {"0", "0.05", "0.1", "0.15", "0.2", "0.25", "0.3", "0.35", "0.4", "0", "1"}},
    };
    for (const CASE& c : cases) {
        TIMELINE tl;
        tl.samples = {{0.1, 0, 0, 0}, {c.end * 0.9, c.cpu, c.cpu, 1}};
        tl.end = c.end;
        SVG_CONTENT svg = read_svg(timeline_svg(tl));
        ASSERT_EQ(svg.problem, "");
        std::multiset<std::string> numbers;
        for (const std::string& t : svg.texts) {
            char* rest = nullptr;
            strtod(t.c_str(), &rest);
            if (!t.empty() && *rest == 0) numbers.insert(t);
        }
        EXPECT_EQ(numbers, c.numbers) << c.end;
    }
}

// Where the checkpoint CPU time equals the CPU time, its line is a band
// under the CPU line, wide enough to show on both sides of it.
TEST(Timeline, TheCheckpointLineShowsUnderAnEqualCpuLine) {
    TIMELINE tl;
    tl.samples = {{1, 1, 1, 0.5}, {2, 2, 2, 0.6}};
    tl.end = 3;
    std::string text = timeline_svg(tl);
    std::smatch checkpoint, cpu;
    ASSERT_TRUE(std::regex_search(
        text, checkpoint, std::regex("id=\"checkpoint_cpu_time\"[^>]*stroke-width=\"([0-9.]+)\"")));
    ASSERT_TRUE(
        std::regex_search(text, cpu, std::regex("id=\"cpu_time\"[^>]*stroke-width=\"([0-9.]+)\"")));
    EXPECT_LT(checkpoint.position(0), cpu.position(0)) << "drawn first, so beneath";
    EXPECT_GE(std::stod(checkpoint[1]), std::stod(cpu[1]) + 4);
}

// The lanes under the axis: a daemon's bar and label, and the labels of
// many short tasks, none over another.
TEST(Timeline, DaemonsAreDrawnAndTaskLabelsNeverOverlap) {
    TIMELINE tl;
    for (int i = 0; i < 14; i++) {
        tl.spans.push_back({0.2 + 0.15 * i, 0.35 + 0.15 * i, "task " + std::to_string(i + 1) + ": step"});
    }
    tl.spans.push_back({2.3, 9.0, "task 15: a long one"});
    tl.daemons = {{0.1, 9.1, "daemon 1: monitor"}};
    tl.end = 9.5;
    std::string text = timeline_svg(tl);
    SVG_CONTENT svg = read_svg(text);
    ASSERT_EQ(svg.problem, "");
    EXPECT_NE(std::find(svg.titles.begin(), svg.titles.end(), "daemon 1: monitor: 0.1 s to 9.1 s"),
              svg.titles.end());
    struct LABEL {
        double x, y;
        std::string text;
    };
    std::vector<LABEL> labels;
    std::string lanes = text.substr(text.find("<g id=\"lanes\">"));
    lanes = lanes.substr(0, lanes.find("\n</g>"));
    std::regex label("<text x=\"([0-9.]+)\" y=\"([0-9.]+)\"[^>]*>([^<]*)</text>");
    for (std::sregex_iterator it(lanes.begin(), lanes.end(), label), end; it != end; ++it) {
        labels.push_back({std::stod((*it)[1]), std::stod((*it)[2]), (*it)[3]});
    }
    ASSERT_GE(labels.size(), 9u);  // the daemon, and at least one in each of 8 lanes
    EXPECT_EQ(labels[0].text, "daemon 1: monitor");
    EXPECT_EQ(labels.back().text, "task 15: a long one");
    for (size_t i = 0; i < labels.size(); i++) {
        for (size_t j = i + 1; j < labels.size(); j++) {
            const LABEL& a = labels[i];
            const LABEL& b = labels[j];
            if (a.y != b.y) continue;
            bool apart = a.x + text_width(a.text, 11) <= b.x || b.x + text_width(b.text, 11) <= a.x;
            EXPECT_TRUE(apart) << a.text << " and " << b.text;
        }
    }
    // Each task keeps its title in the plot, labelled or not.
    for (const TIMELINE_SPAN& span : tl.spans) {
        char title[96];
        snprintf(title, sizeof title, "%s: %.1f s to %.1f s", span.name.c_str(), span.start, span.end);
        EXPECT_NE(std::find(svg.titles.begin(), svg.titles.end(), title), svg.titles.end()) << title;
    }
}

TEST(Timeline, ARunWithoutStatusMessagesStillDraws) {
    TIMELINE tl;
    tl.end = 0.4;
    SVG_CONTENT svg = read_svg(timeline_svg(tl));
    ASSERT_EQ(svg.problem, "");
    EXPECT_EQ(svg.descs, (std::vector<std::string>{"", "", ""}));
    EXPECT_NE(std::find(svg.texts.begin(), svg.texts.end(), "no status message was read"),
              svg.texts.end());
}

TEST(Timeline, APathThatCannotBeWrittenSaysWhy) {
    std::string why;
    EXPECT_FALSE(write_timeline("no_such_dir/t.svg", TIMELINE(), why));
    EXPECT_EQ(why, "No such file or directory");
    TEMP_DIR dir;
    EXPECT_TRUE(write_timeline(dir.file("t.svg"), TIMELINE(), why));
    EXPECT_EQ(read_svg(read_text_file(dir.file("t.svg"))).problem, "");
}

// The recorder on a slot directory the test writes into as the wrapper
// would, polled at chosen times. The slot's log, a prefixed line at a time:
struct SLOT_LOG {
    std::string path;
    std::string text;
    void operator()(const std::string& line) {
        text += "10:00:00 (42): " + line + "\n";
        ASSERT_TRUE(write_text_file(path, text));
    }
};

// A task ends when the wrapper's line for it says so, not when its time
// limit is reached (it may take a while to stop); and the start-up write of
// the checkpoint is no checkpoint, even when the first task's line is read
// in the same look.
TEST(TimelineRecorder, SpansEndWithTheTaskLineAndTheStartUpWriteIsNoMark) {
    TEMP_DIR slot;
    SLOT_LOG wrapper_logs{slot.file("stderr.txt"), ""};
    TIMELINE_JOB job;
    job.task_names = {"task 1: a", "task 2: b"};
    TIMELINE_RECORDER rec(slot.path(), job, "t");
    ASSERT_TRUE(write_text_file(slot.file("wrapper_checkpoint.txt"), "0 0.000000\n"));
    wrapper_logs("wrapper: running ../a (x)");
    rec.poll(1.0);
    wrapper_logs("task a reached time limit 2");
    rec.poll(2.0);
    wrapper_logs(
        "task a: exit status signal 15, wall 2.5 s, cpu 2.00 s, peak memory 1.0 MB, ended by the "
        "wrapper at its time limit");
    rec.poll(3.5);
    wrapper_logs("wrapper: running ../b (y)");
    rec.finish(4.0);

    const TIMELINE& tl = rec.timeline();
    ASSERT_EQ(tl.spans.size(), 2u);
    EXPECT_EQ(tl.spans[0].end, 3.5);
    EXPECT_EQ(tl.spans[1].start, 4.0);
    ASSERT_EQ(tl.events.size(), 1u);
    EXPECT_EQ(tl.events[0].mark, MARK_TIME_LIMIT);
    EXPECT_EQ(tl.events[0].t, 2.0);
}

// A slot started again: what its log held before is not this run's; the
// restart line says which task comes first; the daemons end with the line
// that the wrapper begins to finish.
TEST(TimelineRecorder, ARestartedSlotIsReadFromWhereItsLogStood) {
    TEMP_DIR slot;
    SLOT_LOG wrapper_logs{slot.file("stderr.txt"), ""};
    wrapper_logs("wrapper: running ../d (daemon)");
    wrapper_logs("wrapper: running ../a (x)");
    TIMELINE_JOB job;
    job.task_names = {"task 1: a", "task 2: b"};
    job.daemon_names = {"daemon 1: d"};
    TIMELINE_RECORDER rec(slot.path(), job, "t");
    wrapper_logs("wrapper: starting");
    wrapper_logs("restart: 1 of 2 tasks done, 3.50 s of CPU carried over");
    wrapper_logs("wrapper: running ../d (daemon)");
    rec.poll(0.5);
    wrapper_logs("wrapper: running ../b (y)");
    rec.poll(1.0);
    wrapper_logs("task b: exit status 0, wall 1.0 s, cpu 1.00 s, peak memory 1.0 MB");
    wrapper_logs("called dravo_finish");
    rec.poll(2.0);
    rec.finish(4.0);

    const TIMELINE& tl = rec.timeline();
    ASSERT_EQ(tl.spans.size(), 1u);
    EXPECT_EQ(tl.spans[0].name, "task 2: b");
    EXPECT_EQ(tl.spans[0].start, 1.0);
    EXPECT_EQ(tl.spans[0].end, 2.0);
    ASSERT_EQ(tl.daemons.size(), 1u);
    EXPECT_EQ(tl.daemons[0].name, "daemon 1: d");
    EXPECT_EQ(tl.daemons[0].start, 0.5);
    EXPECT_EQ(tl.daemons[0].end, 2.0);
}

TEST(TimelineRecorder, LogLinesAndCheckpointRewritesBecomeSpansAndMarks) {
    TEMP_DIR slot;
    SLOT_LOG wrapper_logs{slot.file("stderr.txt"), ""};
    auto checkpoint = [&](const std::string& text) {
        // A rename, as the wrapper replaces it: a new file each time.
        ASSERT_TRUE(write_text_file(slot.file("ckpt.tmp"), text));
        ASSERT_EQ(
            rename(slot.file("ckpt.tmp").c_str(), slot.file("wrapper_checkpoint.txt").c_str()), 0);
    };
    TIMELINE_JOB job;
    job.task_names = {"task 1: a", "task 2: b"};
    job.daemon_names = {"daemon 1: d"};
    TIMELINE_RECORDER rec(slot.path(), job, "t");

    checkpoint("0 0.000000\n");  // the start-up write: not a checkpoint
    wrapper_logs("wrapper: starting");
    wrapper_logs("wrapper: running ../d (daemon args)");
    rec.poll(0.5);
    wrapper_logs("wrapper: running ../a (x)");
    rec.poll(1.0);
    rec.sent(1.5, "<suspend/>");
    rec.status(1.6, JOB_STATUS{3.0, 0.0, 0.25, true});
    checkpoint("0 3.000000\n");
    rec.poll(2.0);
    rec.poll(2.5);  // nothing new
    checkpoint("1 4.000000\n");
    wrapper_logs("wrapper: running ../b (y)");
    rec.poll(3.0);
    wrapper_logs("task b reached time limit 10");
    wrapper_logs(
        "task b: exit status signal 15, wall 1.0 s, cpu 1.00 s, peak memory 1.0 MB, ended by the "
        "wrapper at its time limit");
    rec.poll(4.0);
    wrapper_logs("wrapper: running ../c (z)");  // more tasks than the job file named
    rec.poll(4.5);
    wrapper_logs("wrapper: ended the daemons: SIGTERM to 1 process");
    rec.finish(5.0);

    const TIMELINE& tl = rec.timeline();
    ASSERT_EQ(tl.spans.size(), 3u);
    EXPECT_EQ(tl.spans[0].name, "task 1: a");
    EXPECT_EQ(tl.spans[0].start, 1.0);
    EXPECT_EQ(tl.spans[0].end, 3.0);
    EXPECT_EQ(tl.spans[1].name, "task 2: b");
    EXPECT_EQ(tl.spans[1].end, 4.0);
    EXPECT_EQ(tl.spans[2].name, "task 3: c");
    EXPECT_EQ(tl.spans[2].end, 5.0);
    EXPECT_EQ(tl.end, 5.0);
    ASSERT_EQ(tl.daemons.size(), 1u);
    EXPECT_EQ(tl.daemons[0].start, 0.5);
    EXPECT_EQ(tl.daemons[0].end, 5.0);

    ASSERT_EQ(tl.events.size(), 4u);
    EXPECT_EQ(tl.events[0].mark, MARK_SUSPEND);
    EXPECT_EQ(tl.events[1].mark, MARK_CHECKPOINT);
    EXPECT_EQ(tl.events[1].t, 2.0);
    EXPECT_EQ(tl.events[1].detail, "0 tasks done, checkpoint CPU time 3.0 s");
    EXPECT_EQ(tl.events[2].mark, MARK_TASK_DONE);
    EXPECT_EQ(tl.events[2].t, 3.0);
    EXPECT_EQ(tl.events[3].mark, MARK_TIME_LIMIT);
    EXPECT_EQ(tl.events[3].detail, "task b reached time limit 10");

    ASSERT_EQ(tl.samples.size(), 1u);
    EXPECT_EQ(tl.samples[0].cpu, 3.0);
    EXPECT_EQ(tl.samples[0].fraction, 0.25);
}

}  // namespace
