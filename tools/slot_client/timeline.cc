// The timeline's drawing: axes, spans, lanes and marks as SVG.
#include "tools/slot_client/timeline.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "fs/file_ops.h"
#include "xml/base/str_util.h"
#include "xml/xml_lines.h"

namespace {

// The page and the plot area inside it, in pixels. Below the plot, under
// the time axis, a row (lane) for each daemon and as many as the tasks'
// labels need; the page grows with them.
const double WIDTH = 960;
const double LEFT = 70;
const double RIGHT = WIDTH - 70;
const double TOP = 70;
const double BOTTOM = 350;
const double LANES_TOP = BOTTOM + 26;
const double LANE_HEIGHT = 16;
const double LABEL_FONT = 11;
// More lanes than this for the tasks would make a page of labels; a task
// that finds none has its span in the plot (with its title) only.
const int MAX_TASK_LANES = 8;

const char* const FRACTION_COLOUR = "#1f5fbf";
const char* const CPU_COLOUR = "#c0392b";
const char* const CHECKPOINT_COLOUR = "#e08a00";
const char* const SPAN_COLOURS[] = {"#e4ecf7", "#eaf3e1"};
const char* const DAEMON_COLOUR = "#ece3f5";
const char* const LINE_STYLE = " stroke-width=\"2\"";
const char* const CHECKPOINT_STYLE =
    " stroke-width=\"7\" stroke-opacity=\"0.45\" stroke-linejoin=\"round\"";

// The growing document. add() puts its arguments in as they are, so a string that comes from a job
// or a log has to go through text() instead.
struct SVG {
    std::string out;
    // The implicit this counts as argument 1, so the format is 2 and its values start at 3.
    void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list args;
        va_start(args, format);
        append_vformat(out, format, args);
        va_end(args);
    }
    // Text content, escaped.
    void text(const std::string& s) {
        // Allows six output bytes for each input byte; the 8 extra give an empty string a buffer
        // too.
        std::vector<char> buf(s.size() * 6 + 8);
        escape_xml(s.c_str(), buf.data(), static_cast<int>(buf.size()));
        out += buf.data();
    }
};

// A round step that gives about count intervals over range.
double nice_step(double range, int count) {
    // range must be above 0 for the logarithm. For range 100 and count 8, raw is 12.5 and p is 10;
    // 1 * 10 is too small, so the step is 20. Rounding the step up keeps the intervals from
    // exceeding count. The return after the loop is reached only through rounding in log10 or pow.
    double raw = range / count;
    double p = std::pow(10, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        if (raw <= m * p) return m * p;
    }
    return 10 * p;
}


std::string format_number(double v) {
    char buf[32];
    // %g drops trailing zeros and keeps six digits, which also hides the rounding error of the
    // summed tick times.
    snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

const char* mark_colour(TIMELINE_MARK mark) {
    switch (mark) {
        case MARK_SUSPEND:
        case MARK_RESUME:
            return "#555555";
        case MARK_QUIT:
        case MARK_ABORT:
        case MARK_TASK_FAILED:
            return "#a00000";
        case MARK_TIME_LIMIT:
            return "#7a3fb0";
        case MARK_CHECKPOINT:
        case MARK_TASK_DONE:
            break;
    }
    // The two checkpoint marks share this colour; draw_events tells them apart by filling the
    // triangle or leaving it white.
    return CHECKPOINT_COLOUR;
}

struct SCALE {
    double tmax;      // the right end of the time axis: the wrapper's end
    double cpu_max;   // the top of the CPU axis, a whole number of cpu_step
    double cpu_step;  // between two CPU ticks, a round number
    double x(double t) const { return LEFT + (RIGHT - LEFT) * t / tmax; }
};

// One series as steps: each value holds from the message that brought it
// to the next, and the last to the end. The points the client read
// (seconds and value) are the text of its description; one that repeats
// the value before it adds no step and is left out of both, except the
// last.
void series(SVG& svg, const char* id, const char* colour, const char* style,
            const std::vector<std::pair<double, double>>& points, const SCALE& s, double y_scale) {
    std::vector<std::pair<double, double>> kept;
    for (size_t i = 0; i < points.size(); i++) {
        bool repeats = i > 0 && points[i - 1].second == points[i].second;
        if (!repeats || i + 1 == points.size()) kept.push_back(points[i]);
    }
    auto y = [&](double v) { return BOTTOM - v * y_scale; };
    svg.add("<polyline id=\"%s\" fill=\"none\" stroke=\"%s\"%s points=\"", id, colour, style);
    for (size_t i = 0; i < kept.size(); i++) {
        double x = s.x(kept[i].first);
        if (i > 0 && kept[i].second != kept[i - 1].second) {
            svg.add(" %.2f,%.2f", x, y(kept[i - 1].second));
        }
        svg.add("%s%.2f,%.2f", i ? " " : "", x, y(kept[i].second));
    }
    if (!kept.empty() && kept.back().first < s.tmax) {
        svg.add(" %.2f,%.2f", s.x(s.tmax), y(kept.back().second));
    }
    svg.add("\"><desc>");
    for (size_t i = 0; i < kept.size(); i++) {
        svg.add("%s%.3f,%.9g", i ? " " : "", kept[i].first, kept[i].second);
    }
    svg.add("</desc></polyline>\n");
}

// The tasks' spans shaded behind the plot, each with its name and times as
// its title.
void draw_spans(SVG& svg, const TIMELINE& tl, const SCALE& s) {
    svg.add("<g id=\"tasks\">\n");
    for (size_t i = 0; i < tl.spans.size(); i++) {
        const TIMELINE_SPAN& span = tl.spans[i];
        double x0 = s.x(span.start);
        double w = std::max(0.5, s.x(span.end) - x0);
        svg.add("<rect x=\"%.2f\" y=\"%.0f\" width=\"%.2f\" height=\"%.0f\" fill=\"%s\">", x0, TOP,
                w, BOTTOM - TOP, SPAN_COLOURS[i % 2]);
        svg.add("<title>");
        svg.text(span.name);
        svg.add(": %.1f s to %.1f s</title></rect>\n", span.start, span.end);
    }
    svg.add("</g>\n");
}

// One bar of the lanes under the axis, with its label at its start.
struct LANE_ITEM {
    double x0, x1;
    std::string label;
    const char* fill;
    const char* stroke;
    std::string title;
};

void draw_lane_item(SVG& svg, const LANE_ITEM& item, double lane_top) {
    svg.add(
        "<g><rect x=\"%.2f\" y=\"%.0f\" width=\"%.2f\" height=\"%.0f\" fill=\"%s\" "
        "stroke=\"%s\"/><title>",
        item.x0, lane_top + 2, std::max(0.5, item.x1 - item.x0), LANE_HEIGHT - 4, item.fill,
        item.stroke);
    svg.text(item.title);
    svg.add("</title><text x=\"%.2f\" y=\"%.0f\" font-size=\"%.0f\" fill=\"#223\">", item.x0 + 3,
            lane_top + LANE_HEIGHT - 4, LABEL_FONT);
    svg.text(item.label);
    svg.add("</text></g>\n");
}

std::string span_title(const TIMELINE_SPAN& span) {
    char times[64];
    snprintf(times, sizeof times, ": %.1f s to %.1f s", span.start, span.end);
    return span.name + times;
}

// The daemons, a lane each, then the tasks' labels: each task in the first
// lane where neither its bar nor its label meets the one before it there.
// Returns the number of lanes drawn.
int draw_lanes(SVG& svg, const TIMELINE& tl, const SCALE& s) {
    svg.add("<g id=\"lanes\">\n");
    int lanes = 0;
    for (const TIMELINE_SPAN& d : tl.daemons) {
        draw_lane_item(svg, {s.x(d.start), s.x(d.end), d.name, DAEMON_COLOUR, "#8c6bb1",
                             span_title(d)},
                       LANES_TOP + LANE_HEIGHT * lanes);
        lanes++;
    }
    std::vector<double> taken_to;  // per task lane: how far it is taken
    for (size_t i = 0; i < tl.spans.size(); i++) {
        const TIMELINE_SPAN& span = tl.spans[i];
        LANE_ITEM item = {s.x(span.start), s.x(span.end), span.name, SPAN_COLOURS[i % 2],
                          "#9aa9c0", span_title(span)};
        double label_end = item.x0 + 3 + text_width(item.label, LABEL_FONT);
        double reach = std::max(item.x1, label_end + 4);
        size_t lane = 0;
        while (lane < taken_to.size() && taken_to[lane] > item.x0 + 1e-6) lane++;
        if (lane == taken_to.size()) {
            if (lane == MAX_TASK_LANES) continue;
            taken_to.push_back(0);
        }
        taken_to[lane] = reach;
        draw_lane_item(svg, item, LANES_TOP + LANE_HEIGHT * (lanes + static_cast<int>(lane)));
    }
    svg.add("</g>\n");
    return lanes + static_cast<int>(taken_to.size());
}

void draw_suspensions(SVG& svg, const TIMELINE& tl, const SCALE& s) {
    svg.add("<g id=\"suspended\">\n");
    // -1 means that no suspension is open. A second suspend before a resume keeps the first start,
    // and a resume without a suspend is ignored.
    double from = -1;
    // from is captured by reference, so shade has to run before from is reset.
    auto shade = [&](double to) {
        svg.add(
            "<rect x=\"%.2f\" y=\"%.0f\" width=\"%.2f\" height=\"%.0f\" fill=\"#888888\" "
            "fill-opacity=\"0.3\"><title>suspended %.1f s to %.1f s</title></rect>\n",
            s.x(from), TOP, std::max(0.5, s.x(to) - s.x(from)), BOTTOM - TOP, from, to);
    };
    for (const TIMELINE_EVENT& e : tl.events) {
        if (e.mark == MARK_SUSPEND && from < 0) from = e.t;
        if (e.mark == MARK_RESUME && from >= 0) {
            shade(e.t);
            from = -1;
        }
    }
    // A suspension that was not resumed is shaded up to the right edge.
    if (from >= 0) shade(s.tmax);
    svg.add("</g>\n");
}

// Multiples of step from 0 up to max, each computed afresh (a sum would
// drift off the round values).
std::vector<double> ticks(double step, double max) {
    std::vector<double> out;
    for (int k = 0; k * step <= max * (1 + 1e-9); k++) out.push_back(k * step);
    return out;
}

void draw_axes(SVG& svg, const SCALE& s, double title_y) {
    svg.add("<g id=\"axes\" font-size=\"11\" fill=\"#333\">\n");
    double step = nice_step(s.tmax, 8);
    std::vector<double> times = ticks(step, s.tmax);
    for (double t : times) {
        svg.add(
            "<line x1=\"%.2f\" y1=\"%.0f\" x2=\"%.2f\" y2=\"%.0f\" stroke=\"#ddd\"/>"
            "<text x=\"%.2f\" y=\"%.0f\" text-anchor=\"middle\">%s</text>\n",
            s.x(t), TOP, s.x(t), BOTTOM, s.x(t), BOTTOM + 16, format_number(t).c_str());
    }
    // The axis ends where the wrapper did; that moment is named where it
    // leaves room beside the last round tick.
    if (s.tmax - times.back() > 0.45 * step) {
        svg.add("<text x=\"%.2f\" y=\"%.0f\" text-anchor=\"end\" font-weight=\"bold\">%.1f</text>\n",
                RIGHT, BOTTOM + 16, s.tmax);
    }
    for (int i = 0; i <= 4; i++) {
        double y = BOTTOM - (BOTTOM - TOP) * i / 4;
        svg.add(
            "<line x1=\"%.0f\" y1=\"%.2f\" x2=\"%.0f\" y2=\"%.2f\" stroke=\"#ddd\"/>"
            "<text x=\"%.0f\" y=\"%.2f\" text-anchor=\"end\" fill=\"%s\">%d%%</text>\n",
            LEFT, y, RIGHT, y, LEFT - 6, y + 4, FRACTION_COLOUR, i * 25);
    }
    for (double c : ticks(s.cpu_step, s.cpu_max)) {
        double y = BOTTOM - (BOTTOM - TOP) * c / s.cpu_max;
        svg.add(
            "<line x1=\"%.0f\" y1=\"%.2f\" x2=\"%.0f\" y2=\"%.2f\" stroke=\"%s\"/>"
            "<text x=\"%.0f\" y=\"%.2f\" fill=\"%s\">%s</text>\n",
            RIGHT, y, RIGHT + 4, y, CPU_COLOUR, RIGHT + 6, y + 4, CPU_COLOUR,
            format_number(c).c_str());
    }
    svg.add(
        "<rect x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\" fill=\"none\" "
        "stroke=\"#333\"/>\n",
        LEFT, TOP, RIGHT - LEFT, BOTTOM - TOP);
    svg.add(
        "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"middle\">wall time since the wrapper was "
        "started (s)</text>\n",
        (LEFT + RIGHT) / 2, title_y);
    svg.add(
        "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"middle\" fill=\"%s\" transform=\"rotate(-90 "
        "%.0f %.0f)\">fraction done</text>\n",
        LEFT - 44, (TOP + BOTTOM) / 2, FRACTION_COLOUR, LEFT - 44, (TOP + BOTTOM) / 2);
    svg.add(
        "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"middle\" fill=\"%s\" transform=\"rotate(90 "
        "%.0f %.0f)\">CPU time (s)</text>\n",
        RIGHT + 48, (TOP + BOTTOM) / 2, CPU_COLOUR, RIGHT + 48, (TOP + BOTTOM) / 2);
    svg.add("</g>\n");
}

void draw_series(SVG& svg, const TIMELINE& tl, const SCALE& s) {
    std::vector<std::pair<double, double>> fraction, cpu, checkpoint;
    for (const TIMELINE_SAMPLE& p : tl.samples) {
        if (p.fraction >= 0) fraction.emplace_back(p.t, p.fraction);
        cpu.emplace_back(p.t, p.cpu);
        checkpoint.emplace_back(p.t, p.checkpoint_cpu);
    }
    double h = BOTTOM - TOP;
    svg.add("<g id=\"series\">\n");
    series(svg, "fraction_done", FRACTION_COLOUR, LINE_STYLE, fraction, s, h);
    // A wide band under the CPU line: where the two are equal, it shows
    // around it.
    series(svg, "checkpoint_cpu_time", CHECKPOINT_COLOUR, CHECKPOINT_STYLE, checkpoint, s,
           h / s.cpu_max);
    series(svg, "cpu_time", CPU_COLOUR, LINE_STYLE, cpu, s, h / s.cpu_max);
    svg.add("</g>\n");
}

void draw_events(SVG& svg, const TIMELINE& tl, const SCALE& s) {
    svg.add("<g id=\"marks\" font-size=\"11\">\n");
    for (const TIMELINE_EVENT& e : tl.events) {
        double x = s.x(e.t);
        const char* colour = mark_colour(e.mark);
        // mark_name goes in unescaped, both as class and as title, so its strings must stay free
        // of markup characters. The detail can hold text from the log and is escaped.
        svg.add("<g class=\"%s\"><title>%s at %.1f s", mark_name(e.mark), mark_name(e.mark), e.t);
        if (!e.detail.empty()) {
            svg.add(": ");
            svg.text(e.detail);
        }
        svg.add("</title>");
        if (e.mark == MARK_CHECKPOINT || e.mark == MARK_TASK_DONE) {
            // A triangle on the time axis; a filled one for a checkpoint of the task.
            svg.add(
                "<path d=\"M%.2f %.0f l-5 9 h10 z\" fill=\"%s\" stroke=\"%s\"/>"
                "<line x1=\"%.2f\" y1=\"%.0f\" x2=\"%.2f\" y2=\"%.0f\" stroke=\"%s\" "
                "stroke-opacity=\"0.5\" stroke-dasharray=\"1 3\"/>",
                x, BOTTOM, e.mark == MARK_CHECKPOINT ? colour : "white", colour, x, TOP, x, BOTTOM,
                colour);
        } else {
            // Other events get a line through the whole plot and a slanted name above it, which
            // leaves more room between close events than level text would.
            svg.add(
                "<line x1=\"%.2f\" y1=\"%.0f\" x2=\"%.2f\" y2=\"%.0f\" stroke=\"%s\" "
                "stroke-width=\"1.5\" stroke-dasharray=\"6 3\"/>"
                "<text x=\"%.2f\" y=\"%.0f\" fill=\"%s\" transform=\"rotate(-35 %.2f %.0f)\">%s"
                "</text>",
                x, TOP - 4, x, BOTTOM, colour, x + 2, TOP - 8, colour, x + 2, TOP - 8,
                mark_name(e.mark));
        }
        svg.add("</g>\n");
    }
    svg.add("</g>\n");
}

void draw_legend(SVG& svg, double y) {
    struct ENTRY {
        const char* colour;
        const char* style;
        const char* text;
    } entries[] = {
        {FRACTION_COLOUR, LINE_STYLE, "fraction done (left axis)"},
        {CPU_COLOUR, LINE_STYLE, "CPU time (right axis)"},
        {CHECKPOINT_COLOUR, CHECKPOINT_STYLE, "checkpoint CPU time (right axis)"},
    };
    svg.add("<g id=\"legend\" font-size=\"11\" fill=\"#333\">\n");
    double x = LEFT;
    for (const ENTRY& e : entries) {
        svg.add(
            "<line x1=\"%.0f\" y1=\"%.0f\" x2=\"%.0f\" y2=\"%.0f\" stroke=\"%s\"%s/>"
            "<text x=\"%.0f\" y=\"%.0f\">%s</text>\n",
            x, y, x + 24, y, e.colour, e.style, x + 30, y + 4, e.text);
        x += 230;
    }
    svg.add(
        "<rect x=\"%.0f\" y=\"%.0f\" width=\"24\" height=\"10\" fill=\"%s\" stroke=\"#8c6bb1\"/>"
        "<text x=\"%.0f\" y=\"%.0f\">daemon</text>\n",
        x, y - 5, DAEMON_COLOUR, x + 30, y + 4);
    y += 18;
    svg.add(
        "<path d=\"M%.0f %.0f l-5 9 h10 z\" fill=\"%s\"/><text x=\"%.0f\" y=\"%.0f\">checkpoint "
        "of the task</text>\n",
        LEFT + 12, y - 6, CHECKPOINT_COLOUR, LEFT + 30, y + 4);
    svg.add(
        "<path d=\"M%.0f %.0f l-5 9 h10 z\" fill=\"white\" stroke=\"%s\"/><text x=\"%.0f\" "
        "y=\"%.0f\">task recorded as done</text>\n",
        LEFT + 242, y - 6, CHECKPOINT_COLOUR, LEFT + 260, y + 4);
    svg.add(
        "<rect x=\"%.0f\" y=\"%.0f\" width=\"24\" height=\"10\" fill=\"#888888\" "
        "fill-opacity=\"0.3\"/><text x=\"%.0f\" y=\"%.0f\">suspended</text>\n",
        LEFT + 460, y - 6, LEFT + 490, y + 4);
    svg.add("</g>\n");
}

}  // namespace

const char* mark_name(TIMELINE_MARK mark) {
    switch (mark) {
        case MARK_SUSPEND:
            return "suspend";
        case MARK_RESUME:
            return "resume";
        case MARK_QUIT:
            return "quit";
        case MARK_ABORT:
            return "abort";
        case MARK_CHECKPOINT:
            return "checkpoint";
        case MARK_TASK_DONE:
            return "task done";
        case MARK_TIME_LIMIT:
            return "time limit";
        case MARK_TASK_FAILED:
            return "task failed";
    }
    // Reached only by a value that is none of the enumerators.
    return "mark";
}

double text_width(const std::string& text, double font_size) {
    // Sans-serif glyphs are at most about 0.6 of the size wide, capitals
    // and wide letters more; a UTF-8 character counts once.
    double width = 0;
    for (unsigned char c : text) {
        if ((c & 0xc0) == 0x80) continue;
        bool wide = (c >= 'A' && c <= 'Z') || c == 'm' || c == 'w' || c >= 0x80;
        width += font_size * (wide ? 0.85 : 0.62);
    }
    return width;
}

std::string timeline_svg(const TIMELINE& tl) {
    // The time axis ends when the wrapper did (or at the last thing seen,
    // should that come later).
    SCALE s;
    s.tmax = tl.end;
    double cpu = 0;
    for (const TIMELINE_SAMPLE& p : tl.samples) {
        s.tmax = std::max(s.tmax, p.t);
        cpu = std::max({cpu, p.cpu, p.checkpoint_cpu});
    }
    for (const TIMELINE_EVENT& e : tl.events) s.tmax = std::max(s.tmax, e.t);
    for (const TIMELINE_SPAN& span : tl.spans) s.tmax = std::max(s.tmax, span.end);
    for (const TIMELINE_SPAN& span : tl.daemons) s.tmax = std::max(s.tmax, span.end);
    if (s.tmax <= 0) s.tmax = 1;
    s.cpu_step = cpu > 0 ? nice_step(cpu, 4) : 1;
    s.cpu_max = std::max(1.0, std::ceil(cpu / s.cpu_step - 1e-9)) * s.cpu_step;

    SVG body;
    draw_spans(body, tl, s);
    draw_suspensions(body, tl, s);
    int lanes = draw_lanes(body, tl, s);
    double axis_title_y = LANES_TOP + LANE_HEIGHT * lanes + 14;
    double legend_y = axis_title_y + 26;
    double height = legend_y + 18 + 16;
    draw_axes(body, s, axis_title_y);
    draw_series(body, tl, s);
    draw_events(body, tl, s);
    if (tl.samples.empty()) {
        body.add(
            "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"middle\" fill=\"#a00000\">no status "
            "message was read</text>\n",
            (LEFT + RIGHT) / 2, (TOP + BOTTOM) / 2);
    }
    draw_legend(body, legend_y);

    SVG svg;
    svg.add("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    svg.add(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"%.0f\" "
        "height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" font-family=\"sans-serif\" "
        "font-size=\"12\">\n",
        WIDTH, height, WIDTH, height);
    svg.add("<title>");
    svg.text(tl.title);
    svg.add("</title>\n");
    svg.add(
        "<desc>Fraction done, CPU time and checkpoint CPU time of a job against wall time, as "
        "the client read them from the wrapper's status messages, each value held until the "
        "next; the client's control messages and the wrapper's checkpoints marked; each task's "
        "span shaded, and each task and daemon in a lane under the time axis.</desc>\n");
    svg.add("<rect width=\"%.0f\" height=\"%.0f\" fill=\"white\"/>\n", WIDTH, height);
    svg.add("<text x=\"%.0f\" y=\"24\" font-size=\"15\" fill=\"#222\">", LEFT);
    svg.text(tl.title);
    svg.add("</text>\n");
    svg.out += body.out;
    svg.add("</svg>\n");
    return svg.out;
}

bool write_timeline(const std::string& path, const TIMELINE& timeline, std::string& error) {
    std::string text = timeline_svg(timeline);
    FILE* f = dravo_fopen(path.c_str(), "w");
    if (!f) {
        error = strerror(errno);
        return false;
    }
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    // Saved at once, because fclose may overwrite errno.
    int write_errno = errno;
    // fclose writes out what is still buffered, so a full disk may show only here. An earlier
    // write error keeps its own reason.
    if (fclose(f) != 0 && ok) {
        ok = false;
        write_errno = errno;
    }
    if (!ok) error = strerror(write_errno);
    return ok;
}
