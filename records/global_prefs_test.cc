// The global preferences: defaults, value rules and mask flags, venues and
// day windows, full and subset writes, and reading from a file.
#include "records/global_prefs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "records/attr_scan.h"
#include "records/records_test_util.h"
#include "runtime/sys/sys_utils.h"
#include "xml/base/error_codes.h"
#include "xml/base/str_util.h"

namespace {

// Exercises GLOBAL_PREFS from XML text to record and back, together with its given-mask and the
// attribute scanner in records/attr_scan.h. parse_prefs runs one parse and leaves the record, the
// mask, the venue flag and the return code side by side in a PARSED. write_full and write_subset
// turn a record back into text, so two records can be compared by comparing their written forms.
// Most tests use a fresh PARSED for each input, because the record, mask and venue flag belong to
// that one parse. The file test writes a small file of its own in the working directory and
// removes it at the end.
struct PARSED {
    GLOBAL_PREFS prefs;
    PREFS_GIVEN_MASK mask;
    bool found_venue = false;
    int rc = 0;
};

// The return code is stored and not checked here, since the truncation test expects a failure. The
// default venue is the empty string, which matches a venue element that has no name.
void parse_prefs(PARSED& p, const std::string& xml, const char* venue = "") {
    STRING_PARSER sp(xml);
    p.rc = p.prefs.parse(sp.xp, venue, p.found_venue, p.mask);
}

// EXPECT is needed here: the fatal ASSERT macros return without a value and so do not compile in a
// function that returns a string.
std::string write_full(const GLOBAL_PREFS& g) {
    STRING_WRITER w;
    EXPECT_EQ(g.write(w.out), 0);
    return w.text();
}

// The mask chooses the fields that are written; with no flag set the result is an empty string,
// not an empty element.
std::string write_subset(const GLOBAL_PREFS& g, const PREFS_GIVEN_MASK& m) {
    STRING_WRITER w;
    EXPECT_EQ(g.write_subset(w.out, m), 0);
    return w.text();
}

}  // namespace

// Parsing starts from the default values and then applies reset_flags, so an absent flag element
// may differ from what a newly constructed record holds. network_wifi_only is such a case: false
// after construction, true after an empty element.
TEST(GlobalPrefs, EmptyElementGivesDefaultsWithResetFlags) {
    PARSED p;
    parse_prefs(p, "<global_preferences></global_preferences>");
    ASSERT_EQ(p.rc, 0);
    GLOBAL_PREFS d;
    d.reset_flags();
    // Comparing the written texts covers the fields that write puts out in one go. The
    // expectations below pin actual values, since the two texts would still agree if a default
    // changed on both sides.
    EXPECT_EQ(write_full(p.prefs), write_full(d));
    EXPECT_FALSE(p.prefs.run_on_batteries);
    EXPECT_FALSE(p.prefs.run_if_user_active);
    EXPECT_FALSE(p.prefs.confirm_before_connecting);
    EXPECT_TRUE(p.prefs.network_wifi_only);
    EXPECT_EQ(p.prefs.cpu_usage_limit, 100);
    EXPECT_EQ(p.prefs.disk_min_free_gb, 0.1);
    EXPECT_EQ(p.prefs.ram_max_used_idle_fraction, 0.9);
    // A default filled in by the parser does not count as given; a flag is set by an element in
    // the input.
    EXPECT_FALSE(p.mask.any());
    EXPECT_FALSE(p.found_venue);
}

// Out-of-range values follow two patterns. Some are replaced and still count as given:
// max_ncpus_pct 250 becomes 100 with its flag set. Others are dropped as if absent:
// cpu_usage_limit 150 leaves 100 with its flag clear, while an explicit 100 sets it. Percentages
// are stored as fractions, so 50 becomes 0.5; a RAM percentage of 0 becomes 1.0, but a
// vm_max_used_pct of 0 stays 0.
TEST(GlobalPrefs, ValueRulesAndMaskFlags) {
    using GET = double (*)(const GLOBAL_PREFS&);
    struct {
        const char* xml;
        // A lambda without captures converts to this pointer only if its return type is exactly
        // double, so getters for int and bool fields cast their result.
        GET get;
        double value;
        int flag;  // -1: none to look at
        // For network_wifi_only this is false although the value 0 is taken: reading that element
        // does not set its flag.
        bool given;
    } cases[] = {
        {"<cpu_usage_limit>0</cpu_usage_limit>", [](auto& g) { return g.cpu_usage_limit; }, 100,
         PF_CPU_USAGE_LIMIT, false},
        {"<cpu_usage_limit>150</cpu_usage_limit>", [](auto& g) { return g.cpu_usage_limit; }, 100,
         PF_CPU_USAGE_LIMIT, false},
        {"<cpu_usage_limit>50</cpu_usage_limit>", [](auto& g) { return g.cpu_usage_limit; }, 50,
         PF_CPU_USAGE_LIMIT, true},
        {"<cpu_usage_limit>100</cpu_usage_limit>", [](auto& g) { return g.cpu_usage_limit; }, 100,
         PF_CPU_USAGE_LIMIT, true},
        {"<max_ncpus_pct>250</max_ncpus_pct>", [](auto& g) { return g.max_ncpus_pct; }, 100,
         PF_MAX_NCPUS_PCT, true},
        {"<max_ncpus_pct>-5</max_ncpus_pct>", [](auto& g) { return g.max_ncpus_pct; }, 0,
         PF_MAX_NCPUS_PCT, true},
        {"<ram_max_used_busy_pct>0</ram_max_used_busy_pct>",
         [](auto& g) { return g.ram_max_used_busy_fraction; }, 1.0, PF_RAM_MAX_USED_BUSY_PCT, true},
        {"<ram_max_used_busy_pct>50</ram_max_used_busy_pct>",
         [](auto& g) { return g.ram_max_used_busy_fraction; }, 0.5, PF_RAM_MAX_USED_BUSY_PCT, true},
        {"<ram_max_used_idle_pct>0</ram_max_used_idle_pct>",
         [](auto& g) { return g.ram_max_used_idle_fraction; }, 1.0, PF_RAM_MAX_USED_IDLE_PCT, true},
        {"<vm_max_used_pct>0</vm_max_used_pct>", [](auto& g) { return g.vm_max_used_fraction; }, 0,
         PF_VM_MAX_USED_PCT, true},
        {"<vm_max_used_pct>80</vm_max_used_pct>", [](auto& g) { return g.vm_max_used_fraction; },
         0.8, PF_VM_MAX_USED_PCT, true},
        {"<cpu_scheduling_period_minutes>0</cpu_scheduling_period_minutes>",
         [](auto& g) { return g.cpu_scheduling_period_minutes; }, 60,
         PF_CPU_SCHEDULING_PERIOD_MINUTES, true},
        {"<cpu_scheduling_period_minutes>30</cpu_scheduling_period_minutes>",
         [](auto& g) { return g.cpu_scheduling_period_minutes; }, 30,
         PF_CPU_SCHEDULING_PERIOD_MINUTES, true},
        {"<daily_xfer_limit_mb>-1</daily_xfer_limit_mb>",
         [](auto& g) { return g.daily_xfer_limit_mb; }, 0, PF_DAILY_XFER_LIMIT_MB, false},
        {"<daily_xfer_limit_mb>0</daily_xfer_limit_mb>",
         [](auto& g) { return g.daily_xfer_limit_mb; }, 0, PF_DAILY_XFER_LIMIT_MB, true},
        {"<daily_xfer_period_days>-2</daily_xfer_period_days>",
         [](auto& g) { return double(g.daily_xfer_period_days); }, 0, PF_DAILY_XFER_PERIOD_DAYS,
         false},
        {"<daily_xfer_period_days>7</daily_xfer_period_days>",
         [](auto& g) { return double(g.daily_xfer_period_days); }, 7, PF_DAILY_XFER_PERIOD_DAYS,
         true},
        {"<disk_interval>-3</disk_interval>", [](auto& g) { return g.disk_interval; }, 0,
         PF_DISK_INTERVAL, true},
        {"<max_bytes_sec_up>-3</max_bytes_sec_up>", [](auto& g) { return g.max_bytes_sec_up; }, 0,
         PF_MAX_BYTES_SEC_UP, true},
        {"<max_bytes_sec_down>-3</max_bytes_sec_down>",
         [](auto& g) { return g.max_bytes_sec_down; }, 0, PF_MAX_BYTES_SEC_DOWN, true},
        {"<max_cpus>-4</max_cpus>", [](auto& g) { return double(g.max_cpus); }, 0, PF_MAX_CPUS,
         true},
        {"<work_buf_min_days>-1</work_buf_min_days>", [](auto& g) { return g.work_buf_min_days; },
         0, PF_WORK_BUF_MIN_DAYS, true},
        {"<work_buf_additional_days>-1</work_buf_additional_days>",
         [](auto& g) { return g.work_buf_additional_days; }, 0, PF_WORK_BUF_ADDITIONAL_DAYS, true},
        {"<start_hour>8</start_hour>", [](auto& g) { return g.cpu_hours.every_day.start_hour; }, 8,
         PF_START_HOUR, true},
        {"<end_hour>18</end_hour>", [](auto& g) { return g.cpu_hours.every_day.end_hour; }, 18,
         PF_END_HOUR, true},
        {"<net_start_hour>1</net_start_hour>",
         [](auto& g) { return g.net_hours.every_day.start_hour; }, 1, PF_NET_START_HOUR, true},
        {"<net_end_hour>2</net_end_hour>", [](auto& g) { return g.net_hours.every_day.end_hour; },
         2, PF_NET_END_HOUR, true},
        {"<suspend_cpu_usage>40</suspend_cpu_usage>", [](auto& g) { return g.suspend_cpu_usage; },
         40, PF_SUSPEND_CPU_USAGE, true},
        {"<run_on_batteries/>", [](auto& g) { return double(g.run_on_batteries); }, 1,
         PF_RUN_ON_BATTERIES, true},
        {"<network_wifi_only>0</network_wifi_only>",
         [](auto& g) { return double(g.network_wifi_only); }, 0, PF_NETWORK_WIFI_ONLY, false},
        {"<host_specific>1</host_specific>", [](auto& g) { return double(g.host_specific); }, 1, -1,
         false},
        // A value that does not read leaves field and flag alone.
        {"<idle_time_to_run>soon</idle_time_to_run>", [](auto& g) { return g.idle_time_to_run; }, 3,
         PF_IDLE_TIME_TO_RUN, false},
    };
    for (const auto& c : cases) {
        // Names the failing row in the output, as every row runs through the same expectations.
        SCOPED_TRACE(c.xml);
        // A new record and mask for each row keep the flags of one row from satisfying the next.
        PARSED p;
        parse_prefs(p, std::string("<global_preferences>") + c.xml +
                           "<disk_min_free_gb>7</disk_min_free_gb></global_preferences>");
        ASSERT_EQ(p.rc, 0);
        // Some values result from a calculation, such as 80 percent to 0.8, so the comparison
        // allows for rounding in the last digits.
        EXPECT_DOUBLE_EQ(c.get(p.prefs), c.value);
        // The host_specific row has no mask flag; its -1 would index before the start of the
        // array.
        if (c.flag >= 0) {
            EXPECT_EQ(p.mask.given[c.flag], c.given);
        }
        EXPECT_EQ(p.prefs.disk_min_free_gb, 7);  // the element after it is still read
    }
}

TEST(GlobalPrefs, ModTimeInTheFutureBecomesNow) {
    // Clock readings before and after the parse bracket the stored time, because the exact moment
    // the parser takes as now cannot be known.
    double before = wall_clock_time();
    PARSED p;
    parse_prefs(p, "<global_preferences><mod_time>1e12</mod_time></global_preferences>");
    ASSERT_EQ(p.rc, 0);
    EXPECT_GE(p.prefs.mod_time, before);
    EXPECT_LE(p.prefs.mod_time, wall_clock_time());
    // The same PARSED is used again, so the new time must replace the one left by the first parse.
    // A past time is kept as it is, and 1000.5 has an exact binary form, which permits the exact
    // comparison.
    parse_prefs(p, "<global_preferences><mod_time>1000.5</mod_time></global_preferences>");
    EXPECT_EQ(p.prefs.mod_time, 1000.5);
}

// A matching venue replaces the general settings instead of adding to them: values and mask go
// back to the start, the venue's own elements are read, and parsing ends there. Without a match
// the venues are skipped and the general settings around them apply.
TEST(GlobalPrefs, Venues) {
    // The same text is parsed with a matching and a non-matching venue. General settings stand
    // before and after the venues, and \"work\" comes before \"home\" with a conflicting disk
    // limit and a day. The slash inside extra='x/y' must not keep the home venue from being read.
    const char* xml =
        "<global_preferences>\n"
        "  <mod_time>1000</mod_time><source_project>http://a/</source_project>\n"
        "  <disk_max_used_gb>5</disk_max_used_gb><idle_time_to_run>9</idle_time_to_run>\n"
        "  <venue name=\"work\"><disk_max_used_gb>7</disk_max_used_gb><day_prefs>"
        "<day_of_week>1</day_of_week><start_hour>2</start_hour></day_prefs></venue>\n"
        "  <venue name=\"home\" extra='x/y'>\n"
        "    <max_cpus>2</max_cpus><cpu_usage_limit>60</cpu_usage_limit>\n"
        "  </venue>\n"
        "  <max_cpus>3</max_cpus>\n"
        "</global_preferences>";
    PARSED home;
    parse_prefs(home, xml, "home");
    ASSERT_EQ(home.rc, 0);
    EXPECT_TRUE(home.found_venue);
    EXPECT_EQ(home.prefs.max_cpus, 2);  // after the venue nothing is read
    EXPECT_EQ(home.prefs.cpu_usage_limit, 60);
    // Neither the general 5 nor the 7 of the other venue may remain here.
    EXPECT_EQ(home.prefs.disk_max_used_gb, 1000);  // back to the default
    EXPECT_EQ(home.prefs.idle_time_to_run, 3);
    EXPECT_FALSE(home.prefs.cpu_hours.days[1].present);  // other venue ignored whole
    EXPECT_EQ(home.prefs.mod_time, 1000);                // survives the venue
    EXPECT_STREQ(home.prefs.source_project, "http://a/");
    EXPECT_TRUE(home.mask.given[PF_MAX_CPUS]);
    // The mask is cleared together with the values, so a general setting seen before the venue no
    // longer counts as given.
    EXPECT_FALSE(home.mask.given[PF_DISK_MAX_USED_GB]);
    EXPECT_FALSE(home.mask.given[PF_IDLE_TIME_TO_RUN]);

    // With no match, 5 comes from before the venues and 3 from after them, which shows that both
    // were passed over whole: 7, 2 and 60 from inside them do not appear.
    PARSED none;
    parse_prefs(none, xml, "school");
    ASSERT_EQ(none.rc, 0);
    EXPECT_FALSE(none.found_venue);
    EXPECT_EQ(none.prefs.disk_max_used_gb, 5);
    EXPECT_EQ(none.prefs.max_cpus, 3);
    EXPECT_EQ(none.prefs.cpu_usage_limit, 100);

    // The init data passes an empty venue: a venue without a name matches.
    PARSED unnamed;
    parse_prefs(unnamed,
                "<global_preferences><venue><max_cpus>4</max_cpus></venue>"
                "<max_cpus>5</max_cpus></global_preferences>");
    ASSERT_EQ(unnamed.rc, 0);
    EXPECT_TRUE(unnamed.found_venue);
    // The venue's 4 stands because reading stops at its end, before the general 5.
    EXPECT_EQ(unnamed.prefs.max_cpus, 4);
}

// Days run from 0 to 6. A day element with number 7 or without a number stores nothing, yet the
// parse around it goes on and succeeds. The processor and network tables are filled separately,
// each only when one of its own hours is given.
TEST(GlobalPrefs, DayPrefs) {
    PARSED p;
    parse_prefs(p,
                "<global_preferences>"
                "<day_prefs><day_of_week>3</day_of_week><start_hour>8</start_hour></day_prefs>"
                "<day_prefs><day_of_week>7</day_of_week><start_hour>1</start_hour></day_prefs>"
                "<day_prefs><start_hour>1</start_hour></day_prefs>"
                "<day_prefs><day_of_week>5</day_of_week><net_end_hour>6</net_end_hour>"
                "</day_prefs>"
                "<max_cpus>2</max_cpus></global_preferences>");
    ASSERT_EQ(p.rc, 0);
    const HOUR_LIMITS& cpu = p.prefs.cpu_hours;
    const HOUR_LIMITS& net = p.prefs.net_hours;
    EXPECT_TRUE(cpu.days[3].present);
    EXPECT_EQ(cpu.days[3].start_hour, 8);
    // An hour missing from a day that has the other one is stored as 0.
    EXPECT_EQ(cpu.days[3].end_hour, 0);
    EXPECT_FALSE(net.days[3].present);
    EXPECT_TRUE(net.days[5].present);
    EXPECT_EQ(net.days[5].end_hour, 6);
    EXPECT_FALSE(cpu.days[5].present);
    // Counts entries over both tables: day 3 for the processor and day 5 for the network make 2.
    // An invalid day stored under some other index would raise the sum.
    int present = 0;
    for (int d = 0; d < 7; d++) present += cpu.days[d].present + net.days[d].present;
    EXPECT_EQ(present, 2);  // days 7 and none stored nothing
    EXPECT_EQ(p.prefs.max_cpus, 2);

    // parse_day is called directly because the full parse does not pass its error on. The input
    // begins after the \"<day_prefs>\" tag, where parse_day expects to start.
    GLOBAL_PREFS g;
    STRING_PARSER sp("<day_of_week>7</day_of_week></day_prefs>");
    EXPECT_EQ(g.parse_day(sp.xp), RC_XML_PARSE);
    // Day 2 is a valid number, so the error here comes from the missing end tag alone.
    STRING_PARSER cut("<day_of_week>2</day_of_week>");
    EXPECT_EQ(g.parse_day(cut.xp), RC_XML_PARSE);
    EXPECT_FALSE(g.cpu_hours.days[2].present);
}

TEST(GlobalPrefs, UnknownTagsAreSkippedQuietlyExceptInsideADay) {
    // Capturing has to start before the parse and is ended by GetCapturedStderr, which returns the
    // collected text.
    testing::internal::CaptureStderr();
    PARSED p;
    parse_prefs(p,
                "<global_preferences><gadget><max_cpus>9</max_cpus></gadget>"
                "<day_prefs><day_of_week>1</day_of_week><colour>red</colour>"
                "<end_hour>4</end_hour></day_prefs>"
                "<max_cpus>8</max_cpus></global_preferences>");
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.prefs.max_cpus, 8);  // the skipped element's child was not taken
    EXPECT_EQ(p.prefs.cpu_hours.days[1].end_hour, 4);
    // The exact comparison also covers the quiet half: a message about gadget would show up as
    // extra text.
    EXPECT_EQ(err, "Unrecognized XML tag '<colour>' in GLOBAL_PREFS::parse_day; skipping\n");
}

// Every input sets max_cpus to 3 before it breaks off, so the record can show that values read
// before the failure are kept.
TEST(GlobalPrefs, TruncatedInputFailsKeepingWhatWasRead) {
    // The input with this text has a proper end tag; it is the length of the text that makes the
    // parse fail.
    const std::string overlong(5000, 'x');
    const std::string cases[] = {
        "<global_preferences><max_cpus>3</max_cpus>" + overlong + "</global_preferences>",
        "<global_preferences><max_cpus>3</max_cpus>",
        "<global_preferences><max_cpus>3</max_cpus><day_prefs><day_of_week>1",
        "<global_preferences><max_cpus>3</max_cpus><venue name=\"\"><run_on_batteries/>",
        "<global_preferences><max_cpus>3</max_cpus><unterminated",
    };
    for (const std::string& xml : cases) {
        // Cuts the trace short, since one of the inputs is over 5000 characters long.
        SCOPED_TRACE(xml.substr(0, 80));
        PARSED p;
        testing::internal::CaptureStderr();
        // The venue \"x\" must differ from the empty name in the fourth input. A match there would
        // put the record back to its defaults and lose the 3.
        parse_prefs(p, xml, "x");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(p.rc, RC_XML_PARSE);
        // A day number cut off by the end does not read: it is reported and skipped.
        bool cut_day = xml.find("<day_of_week>1") != std::string::npos;
        EXPECT_EQ(err, cut_day ? "Unrecognized XML tag '<day_of_week>' in "
                                 "GLOBAL_PREFS::parse_day; skipping\n"
                               : "");
        EXPECT_EQ(p.prefs.max_cpus, 3);
    }
}

// The values differ from the defaults in many places, so a field left out on writing or reading
// changes the second text.
TEST(GlobalPrefs, FullWriteIsExactAndReadsBack) {
    GLOBAL_PREFS g;
    bounded_copy(g.source_project, "http://project.example/", sizeof g.source_project);
    // The time has to lie in the past, as parse turns a future one into now. The quarter second is
    // exact in binary and shows that fractions survive the round trip.
    g.mod_time = 1500000000.25;
    g.run_gpu_if_user_active = true;
    g.max_cpus = 4;
    g.max_ncpus_pct = 75;
    g.ram_max_used_busy_fraction = 0.5;
    g.ram_max_used_idle_fraction = 1.0;
    g.cpu_hours.every_day = HOUR_SPAN{false, 22, 6};
    g.net_hours.every_day = HOUR_SPAN{false, 1, 5};
    // Day 0 gets an entry in both tables and day 6 only in the network table, so both shapes of a
    // day element are written.
    g.cpu_hours.set_day(0, 8.5, 17.25);
    g.net_hours.set_day(0, 0, 24);
    g.net_hours.set_day(6, 2, 3);
    g.daily_xfer_period_days = 3;
    g.override_file_present = true;
    std::string text = write_full(g);
    // The reference file fixes spelling, order and indentation, so a deliberate change to the
    // written format needs a matching change there.
    EXPECT_EQ(text, read_testdata("global_prefs.xml"));

    PARSED p;
    parse_prefs(p, text);
    ASSERT_EQ(p.rc, 0);
    p.prefs.override_file_present = true;  // written for the application, never read
    EXPECT_EQ(write_full(p.prefs), text);
}

TEST(GlobalPrefs, SubsetWrite) {
    GLOBAL_PREFS g;
    PREFS_GIVEN_MASK m;
    EXPECT_EQ(write_subset(g, m), "");
    // set_day has no mask flag of its own. The day is written only once some field is, as the
    // longer output below shows.
    g.cpu_hours.set_day(2, 1, 2);
    EXPECT_EQ(write_subset(g, m), "");  // not even the days or the tags

    // The flags are set in a different order from the output, which follows the writer's own
    // order. The values are those of a newly constructed record: run_on_batteries is 1 because
    // reset_flags has not run, and a vm fraction of 0.75 is written as 75.
    m.given[PF_MAX_CPUS] = true;
    m.given[PF_RUN_ON_BATTERIES] = true;
    m.given[PF_VM_MAX_USED_PCT] = true;
    EXPECT_EQ(write_subset(g, m),
              "<global_preferences>\n"
              "   <run_on_batteries>1</run_on_batteries>\n"
              "   <max_cpus>0</max_cpus>\n"
              "   <vm_max_used_pct>75</vm_max_used_pct>\n"
              "   <day_prefs>\n"
              "      <day_of_week>2</day_of_week>\n"
              "      <start_hour>1</start_hour>\n"
              "      <end_hour>2</end_hour>\n"
              "   </day_prefs>\n"
              "</global_preferences>\n");

    // What a parse was given, written as a subset, parses to the same values.
    PARSED p;
    parse_prefs(p,
                "<global_preferences><max_cpus>2</max_cpus><idle_time_to_run>4</idle_time_to_run>"
                "<ram_max_used_busy_pct>30</ram_max_used_busy_pct></global_preferences>");
    ASSERT_EQ(p.rc, 0);
    PARSED q;
    // Fields left out of the subset come back as defaults, the same ones the first parse started
    // from, so the full texts agree.
    parse_prefs(q, write_subset(p.prefs, p.mask));
    ASSERT_EQ(q.rc, 0);
    EXPECT_EQ(write_full(q.prefs), write_full(p.prefs));
    for (int i = 0; i < PREFS_FIELD_COUNT; i++) EXPECT_EQ(q.mask.given[i], p.mask.given[i]) << i;

    // set_all leaves out suspend_cpu_usage but includes network_wifi_only, which a parse never
    // marks as given. Its value is 0 here since the record comes straight from the constructor.
    m.set_all();
    std::string all = write_subset(g, m);
    EXPECT_EQ(all.find("suspend_cpu_usage"), std::string::npos);
    EXPECT_NE(all.find("<network_wifi_only>0</network_wifi_only>"), std::string::npos);
}

TEST(GlobalPrefs, MaskOperations) {
    PREFS_GIVEN_MASK m;
    EXPECT_FALSE(m.any());
    EXPECT_FALSE(m.any_simple());
    m.set_all();
    EXPECT_FALSE(m.given[PF_SUSPEND_CPU_USAGE]);
    EXPECT_TRUE(m.given[PF_NETWORK_WIFI_ONLY]);
    m.clear();
    EXPECT_FALSE(m.any());
    // These nine fields are the ones any_simple looks at; each other flag counts for any alone.
    const PREFS_FIELD simple[] = {PF_CPU_USAGE_LIMIT,    PF_DISK_MAX_USED_GB, PF_END_HOUR,
                                  PF_IDLE_TIME_TO_RUN,   PF_NET_END_HOUR,     PF_NET_START_HOUR,
                                  PF_RUN_IF_USER_ACTIVE, PF_RUN_ON_BATTERIES, PF_START_HOUR};
    // One flag at a time shows the effect of each field by itself. A field added to the
    // enumeration is checked here too and must be listed above if any_simple is to count it.
    for (int i = 0; i < PREFS_FIELD_COUNT; i++) {
        PREFS_GIVEN_MASK one;
        one.given[i] = true;
        bool is_simple = false;
        for (PREFS_FIELD f : simple) is_simple |= f == i;
        EXPECT_TRUE(one.any());
        EXPECT_EQ(one.any_simple(), is_simple) << i;
    }
}

// The three resets reach differently far. defaults restores the settings and clears the days but
// keeps time, source and the two markers; init also clears time, source and host_specific;
// reset_flags changes the yes-or-no settings. override_file_present outlasts both defaults and
// init.
TEST(GlobalPrefs, RecordOperations) {
    GLOBAL_PREFS g;
    g.mod_time = 5;
    bounded_copy(g.source_scheduler, "s", sizeof g.source_scheduler);
    g.host_specific = true;
    g.override_file_present = true;
    g.max_cpus = 3;
    g.cpu_hours.set_day(1, 1, 2);
    g.defaults();
    EXPECT_EQ(g.max_cpus, 0);
    EXPECT_FALSE(g.cpu_hours.days[1].present);
    EXPECT_EQ(g.mod_time, 5);
    EXPECT_STREQ(g.source_scheduler, "s");
    EXPECT_TRUE(g.host_specific);
    EXPECT_TRUE(g.override_file_present);
    g.init();
    EXPECT_EQ(g.mod_time, 0);
    EXPECT_STREQ(g.source_scheduler, "");
    EXPECT_FALSE(g.host_specific);
    EXPECT_TRUE(g.override_file_present);
    g.reset_flags();
    EXPECT_FALSE(g.run_on_batteries || g.run_if_user_active || g.leave_apps_in_memory ||
                 g.confirm_before_connecting || g.hangup_if_dialed || g.dont_verify_images);
    // This is the one flag that reset_flags turns on; the six above are turned off.
    EXPECT_TRUE(g.network_wifi_only);
    EXPECT_EQ(g.cpu_usage_limit, 100);
}

TEST(GlobalPrefs, ParseFile) {
    GLOBAL_PREFS g;
    // Values other than the default 0 and false, so that a reset before the failed open would be
    // noticed.
    g.max_cpus = 6;
    bool found = true;
    EXPECT_EQ(g.parse_file("no_such_prefs.xml", "", found), RC_FOPEN);
    EXPECT_EQ(g.max_cpus, 6);
    EXPECT_TRUE(found);

    const char* path = "records_test_prefs.xml";
    FILE* f = fopen(path, "w");
    // Must be fatal, as writing through a null stream would crash the test program.
    ASSERT_NE(f, nullptr);
    fputs(
        "<?xml version=\"1.0\"?>\n<global_preferences>\n<venue name=\"home\">\n"
        "<max_cpus>2</max_cpus>\n</venue>\n</global_preferences>\n",
        f);
    // Closing writes out the buffered text; parse_file opens the path by itself and might
    // otherwise find the file empty.
    fclose(f);
    EXPECT_EQ(g.parse_file(path, "home", found), 0);
    EXPECT_TRUE(found);
    EXPECT_EQ(g.max_cpus, 2);
    remove(path);
}

// One blank after the tag name is dropped and further blanks stay in the attribute text. A slash
// among the attributes moves to the end of the name, even out of a quoted value: \"<x a='1/2'>\"
// gives \"x/\" and \"a='12'\". Comments are passed over, and CDATA content comes back as text with
// its angle brackets.
TEST(AttributeScan, KeepsAttributeTextOfTags) {
    struct {
        const char* input;
        const char* item;
        bool is_tag;
        const char* attrs;
    } cases[] = {
        {"<venue name=\"home\">", "venue", true, "name=\"home\""},
        {"<venue  name='a b'  />", "venue/", true, " name='a b'  "},
        {"<x a='1/2'>", "x/", true, "a='12'"},
        {"<plain>", "plain", true, ""},
        {"  some text <n>", "some text", false, ""},
        {"<!-- c <venue name='no'> --><y k=\"v\">", "y", true, "k=\"v\""},
        {"<![CDATA[ a <b> ]]><z>", "a <b>", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        STRING_PARSER sp(c.input);
        // The old content shows that the scanner empties the buffer when an item has no
        // attributes, for text as well as for tags.
        char attrs[256] = "junk";
        // False means an item was found; true means the input ended before one was complete.
        ASSERT_FALSE(next_tag_with_attributes(sp.xp, attrs, sizeof attrs));
        EXPECT_STREQ(sp.xp.last_item, c.item);
        EXPECT_EQ(sp.xp.last_is_tag, c.is_tag);
        EXPECT_STREQ(attrs, c.attrs);
    }

    std::string long_attr = "<v name=\"" + std::string(300, 'a') + "\"><w>";
    STRING_PARSER sp(long_attr);
    char attrs[256];
    ASSERT_FALSE(next_tag_with_attributes(sp.xp, attrs, sizeof attrs));
    // The buffer holds 255 characters and the terminator: 6 for the name, equals sign and quote,
    // then 249 of the 300 letters.
    EXPECT_EQ(std::string(attrs), "name=\"" + std::string(249, 'a'));
    // The cut-off part of the long tag must have been consumed, or this call would return its
    // remains instead of \"w\".
    ASSERT_FALSE(next_tag_with_attributes(sp.xp, attrs, sizeof attrs));
    EXPECT_STREQ(sp.xp.last_item, "w");

    // Inputs that end before an item is complete, including text with no tag after it.
    const char* stops[] = {"", "   ", "<open", "<!-- never closed", "text without a tag"};
    for (const char* s : stops) {
        STRING_PARSER st(s);
        EXPECT_TRUE(next_tag_with_attributes(st.xp, attrs, sizeof attrs)) << s;
    }
}
