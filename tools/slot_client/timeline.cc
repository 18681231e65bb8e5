/*
 * Turns a recorded run into the text of one SVG document and writes it to disk. timeline_svg first
 * fixes the two scales, wall time and CPU time, from the largest values in the record, then passes
 * them to the draw functions, which append their groups to one shared buffer. The order of those
 * calls is the stacking order, since later elements paint over earlier ones: the shaded spans come
 * first, the lines and marks on top. write_timeline builds the whole text before it opens the
 * file.
 */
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

// The page and the plot area inside it, in pixels.
const double WIDTH = 960;
const double HEIGHT = 460;
// The margins hold what is drawn outside the plot: event labels above TOP, time labels and legend
// below BOTTOM, value labels at both sides. SVG's y grows downward, so BOTTOM (350) is the larger
// number; the plot is 820 by 280 pixels.
const double LEFT = 70;
const double RIGHT = WIDTH - 70;
const double TOP = 70;
const double BOTTOM = HEIGHT - 110;

const char* const FRACTION_COLOUR = "#1f5fbf";
const char* const CPU_COLOUR = "#c0392b";
const char* const CHECKPOINT_COLOUR = "#e08a00";
// Used in turn by span index, so that neighbouring tasks can be told apart.
const char* const SPAN_COLOURS[] = {"#e4ecf7", "#eaf3e1"};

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

// The smallest round number at or above x.
double nice_ceiling(double x) {
    // For x = 47 the step is 10 and the result 50. The 1e-9 keeps a quotient that rounding left
    // just above a whole number from gaining a whole extra step.
    double step = nice_step(x, 5);
    return std::ceil(x / step - 1e-9) * step;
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

// Both fields have to be set, and above 0, before drawing, because they are divisors. With tmax
// 50, x(10) is 70 + 820 * 10 / 50 = 234.
struct SCALE {
    double tmax;
    double cpu_max;
    double x(double t) const { return LEFT + (RIGHT - LEFT) * t / tmax; }
};

// One series as a polyline, with the points the client read (seconds and
// value) as the text of its description. A point whose neighbours have its
// value is left out of both: the line through them is the same.
void series(SVG& svg, const char* id, const char* colour, const char* dash,
            const std::vector<std::pair<double, double>>& points, double t_scale, double y_scale) {
    std::vector<std::pair<double, double>> kept;
    for (size_t i = 0; i < points.size(); i++) {
        // The comparison is exact. Of the values 1, 1, 1, 2 only the second point is dropped: the
        // third must stay, or the rise to 2 would seem to start earlier. The first and last points
        // have a neighbour on one side only and so are kept.
        bool same_before = i > 0 && points[i - 1].second == points[i].second;
        bool same_after = i + 1 < points.size() && points[i + 1].second == points[i].second;
        if (!same_before || !same_after) kept.push_back(points[i]);
    }
    svg.add("<polyline id=\"%s\" fill=\"none\" stroke=\"%s\" stroke-width=\"2\"%s points=\"", id,
            colour, dash);
    // The value is subtracted because y grows downward. t_scale and y_scale are pixels per second
    // and per unit of value.
    for (size_t i = 0; i < kept.size(); i++) {
        svg.add("%s%.2f,%.2f", i ? " " : "", LEFT + kept[i].first * t_scale,
                BOTTOM - kept[i].second * y_scale);
    }
    svg.add("\"><desc>");
    // The unscaled values, since the pixel coordinates above are rounded to hundredths. The form
    // "t,v t,v" is the one parse_pairs reads.
    for (size_t i = 0; i < kept.size(); i++) {
        svg.add("%s%.3f,%.9g", i ? " " : "", kept[i].first, kept[i].second);
    }
    svg.add("</desc></polyline>\n");
}

void draw_spans(SVG& svg, const TIMELINE& tl, const SCALE& s) {
    svg.add("<g id=\"tasks\">\n");
    for (size_t i = 0; i < tl.spans.size(); i++) {
        const TIMELINE_SPAN& span = tl.spans[i];
        double x0 = s.x(span.start);
        // A span that ends where it starts would have no width and vanish, so it gets half a
        // pixel.
        double w = std::max(0.5, s.x(span.end) - x0);
        svg.add("<rect x=\"%.2f\" y=\"%.0f\" width=\"%.2f\" height=\"%.0f\" fill=\"%s\">", x0, TOP,
                w, BOTTOM - TOP, SPAN_COLOURS[i % 2]);
        // The tooltip holds the full name, even where the label below is cut or left out.
        svg.add("<title>");
        svg.text(span.name);
        svg.add(": %.1f s to %.1f s</title></rect>\n", span.start, span.end);
        // About 7 pixels a character: a name that does not fit is cut.
        size_t room = static_cast<size_t>(std::max(0.0, (w - 6) / 7));
        std::string label = span.name;
        // A span 76 pixels wide has room for 10 characters: a name of 15 becomes its first 9 and
        // "~". With room for two or fewer a longer name gets no label.
        if (label.size() > room) label = room > 2 ? label.substr(0, room - 1) + "~" : "";
        if (label.empty()) continue;
        svg.add("<text x=\"%.2f\" y=\"%.0f\" fill=\"#334\">", x0 + 4, BOTTOM - 6);
        svg.text(label);
        svg.add("</text>\n");
    }
    svg.add("</g>\n");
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

void draw_axes(SVG& svg, const SCALE& s) {
    svg.add("<g id=\"axes\" font-size=\"11\" fill=\"#333\">\n");
    double step = nice_step(s.tmax, 8);
    // The small allowance keeps the line at tmax itself, which the summed steps may overshoot by a
    // rounding error.
    for (double t = 0; t <= s.tmax + 1e-9; t += step) {
        svg.add(
            "<line x1=\"%.2f\" y1=\"%.0f\" x2=\"%.2f\" y2=\"%.0f\" stroke=\"#ddd\"/>"
            "<text x=\"%.2f\" y=\"%.0f\" text-anchor=\"middle\">%s</text>\n",
            s.x(t), TOP, s.x(t), BOTTOM, s.x(t), BOTTOM + 16, format_number(t).c_str());
    }
    // Both vertical axes share these five lines. With cpu_max 50, the line for i = 1 reads 25% on
    // the left and 12.5 on the right.
    for (int i = 0; i <= 4; i++) {
        double y = BOTTOM - (BOTTOM - TOP) * i / 4;
        svg.add(
            "<line x1=\"%.0f\" y1=\"%.2f\" x2=\"%.0f\" y2=\"%.2f\" stroke=\"#ddd\"/>"
            "<text x=\"%.0f\" y=\"%.2f\" text-anchor=\"end\" fill=\"%s\">%d%%</text>"
            "<text x=\"%.0f\" y=\"%.2f\" fill=\"%s\">%s</text>\n",
            LEFT, y, RIGHT, y, LEFT - 6, y + 4, FRACTION_COLOUR, i * 25, RIGHT + 6, y + 4,
            CPU_COLOUR, format_number(s.cpu_max * i / 4).c_str());
    }
    svg.add(
        "<rect x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\" fill=\"none\" "
        "stroke=\"#333\"/>\n",
        LEFT, TOP, RIGHT - LEFT, BOTTOM - TOP);
    svg.add(
        "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"middle\">wall time since the wrapper was "
        "started (s)</text>\n",
        (LEFT + RIGHT) / 2, BOTTOM + 34);
    // The rotation is about the text's own anchor, hence the same coordinates twice; without them
    // it would turn about the page's origin.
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
        // A message without a fraction adds no point, so the line runs straight between its
        // reported neighbours instead of dipping below the axis.
        if (p.fraction >= 0) fraction.emplace_back(p.t, p.fraction);
        cpu.emplace_back(p.t, p.cpu);
        checkpoint.emplace_back(p.t, p.checkpoint_cpu);
    }
    double sx = (RIGHT - LEFT) / s.tmax;
    // The full height stands for fraction 1 and for cpu_max, so h serves the fraction unchanged
    // and is divided by cpu_max for the CPU series.
    double h = BOTTOM - TOP;
    svg.add("<g id=\"series\">\n");
    series(svg, "fraction_done", FRACTION_COLOUR, "", fraction, sx, h);
    series(svg, "checkpoint_cpu_time", CHECKPOINT_COLOUR, " stroke-dasharray=\"5 3\"", checkpoint,
           sx, h / s.cpu_max);
    // Drawn last, so that it covers the dashed checkpoint line where the two coincide.
    series(svg, "cpu_time", CPU_COLOUR, "", cpu, sx, h / s.cpu_max);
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

void draw_legend(SVG& svg) {
    struct ENTRY {
        const char* colour;
        const char* dash;
        const char* text;
    } entries[] = {
        {FRACTION_COLOUR, "", "fraction done (left axis)"},
        {CPU_COLOUR, "", "CPU time (right axis)"},
        {CHECKPOINT_COLOUR, " stroke-dasharray=\"5 3\"", "checkpoint CPU time (right axis)"},
    };
    double y = HEIGHT - 40;
    svg.add("<g id=\"legend\" font-size=\"11\" fill=\"#333\">\n");
    double x = LEFT;
    for (const ENTRY& e : entries) {
        svg.add(
            "<line x1=\"%.0f\" y1=\"%.0f\" x2=\"%.0f\" y2=\"%.0f\" stroke=\"%s\" "
            "stroke-width=\"2\"%s/><text x=\"%.0f\" y=\"%.0f\">%s</text>\n",
            x, y, x + 24, y, e.colour, e.dash, x + 30, y + 4, e.text);
        // A fixed column width: the texts are not measured, so a longer entry needs a larger step.
        x += 230;
    }
    // The second row repeats by hand the shapes of draw_events and draw_suspensions; a change
    // there has to be made here too.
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

std::string timeline_svg(const TIMELINE& tl) {
    SCALE s;
    // At least one second, so that an empty record still gives a usable scale. Samples, events and
    // spans later than tl.end widen it below, which keeps them inside the plot.
    s.tmax = std::max(1.0, tl.end);
    s.cpu_max = 0;
    for (const TIMELINE_SAMPLE& p : tl.samples) {
        s.tmax = std::max(s.tmax, p.t);
        s.cpu_max = std::max({s.cpu_max, p.cpu, p.checkpoint_cpu});
    }
    for (const TIMELINE_EVENT& e : tl.events) s.tmax = std::max(s.tmax, e.t);
    for (const TIMELINE_SPAN& span : tl.spans) s.tmax = std::max(s.tmax, span.end);
    s.tmax = nice_ceiling(s.tmax);
    // With no CPU time at all the axis runs to 1, which avoids a division by zero.
    s.cpu_max = s.cpu_max > 0 ? nice_ceiling(s.cpu_max) : 1;

    SVG svg;
    svg.add("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    svg.add(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"%.0f\" "
        "height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" font-family=\"sans-serif\" "
        "font-size=\"12\">\n",
        WIDTH, HEIGHT, WIDTH, HEIGHT);
    svg.add("<title>");
    svg.text(tl.title);
    svg.add("</title>\n");
    svg.add(
        "<desc>Fraction done, CPU time and checkpoint CPU time of a job against wall time, as "
        "the client read them from the wrapper's status messages; the client's control "
        "messages and the wrapper's checkpoints marked; each task's span shaded.</desc>\n");
    svg.add("<rect width=\"%.0f\" height=\"%.0f\" fill=\"white\"/>\n", WIDTH, HEIGHT);
    svg.add("<text x=\"%.0f\" y=\"24\" font-size=\"15\" fill=\"#222\">", LEFT);
    svg.text(tl.title);
    svg.add("</text>\n");
    draw_spans(svg, tl, s);
    draw_suspensions(svg, tl, s);
    draw_axes(svg, s);
    draw_series(svg, tl, s);
    draw_events(svg, tl, s);
    // The axes and the legend are drawn even then, so the message stands in an otherwise ordinary
    // chart.
    if (tl.samples.empty()) {
        svg.add(
            "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"middle\" fill=\"#a00000\">no status "
            "message was read</text>\n",
            (LEFT + RIGHT) / 2, (TOP + BOTTOM) / 2);
    }
    draw_legend(svg);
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
