// A run as the stand-in client saw it, and its drawing: fraction done and
// CPU time against wall time, the control messages the client sent, the
// wrapper's checkpoints, each task's and each daemon's span, in one SVG
// file that needs no other file to be read. A value holds from the message
// that brought it until the next, so each line is drawn as steps, up to
// the wrapper's end; its description holds the points as the client read
// them (seconds and value), so the file keeps what the client read.
#pragma once

#include <string>
#include <vector>

struct TIMELINE_SAMPLE {
    double t = 0;  // seconds since the wrapper was started
    double cpu = 0;
    double checkpoint_cpu = 0;
    double fraction = -1;  // below 0: not reported in this message
};

enum TIMELINE_MARK {
    MARK_SUSPEND,
    MARK_RESUME,
    MARK_QUIT,
    MARK_ABORT,
    MARK_CHECKPOINT,  // the wrapper rewrote its checkpoint, the task count unchanged
    MARK_TASK_DONE,   // the wrapper recorded a finished task
    MARK_TIME_LIMIT,
    MARK_TASK_FAILED,
};

struct TIMELINE_EVENT {
    double t = 0;
    TIMELINE_MARK mark = MARK_CHECKPOINT;
    std::string detail;
};

struct TIMELINE_SPAN {
    double start = 0;
    double end = 0;
    std::string name;
};

struct TIMELINE {
    std::string title;
    std::vector<TIMELINE_SAMPLE> samples;  // in time order
    std::vector<TIMELINE_EVENT> events;    // in time order
    std::vector<TIMELINE_SPAN> spans;      // the ordinary tasks, in order
    std::vector<TIMELINE_SPAN> daemons;    // in the order they were started
    double end = 0;                        // when the wrapper ended
};

// Estimated width in pixels of text in the drawing's sans-serif font at
// font_size: generous, so that labels placed apart by it stay apart.
double text_width(const std::string& text, double font_size);

// The short name of a mark ("suspend", "checkpoint", ...).
const char* mark_name(TIMELINE_MARK mark);

// The drawing, an SVG document.
std::string timeline_svg(const TIMELINE& timeline);

// Writes the drawing to path: true, or false with the reason in error.
bool write_timeline(const std::string& path, const TIMELINE& timeline, std::string& error);
