// OpenCL device properties: version numbers, the exact write form read
// back under either tag, truncation and the unsigned fields' range.
#include "records/opencl_device.h"

#include <gtest/gtest.h>

#include <string>

#include "records/records_test_util.h"
#include "xml/base/error_codes.h"
#include "xml/base/str_util.h"

namespace {

// The version goes in unescaped, so a case must not contain "<" or "&".
std::string version_element(const char* version) {
    return std::string("<coproc_opencl><opencl_device_version>") + version +
           "</opencl_device_version></coproc_opencl>";
}

}  // namespace

TEST(OpenclDeviceProp, DerivesVersionNumberAndBuild) {
    // Before the parse device_version_number is 7, so "kept" shows as 7.
    struct {
        const char* version;
        int number;
        int build;
    } cases[] = {
        {"OpenCL 1.2 AMD-APP (1800.11)", 102, 180011},
        {"OpenCL 2.0 ", 200, 0},
        {"OpenCL 3.0 (1.5) (2.25)", 300, 225},  // the last parenthesis counts
        {"OpenCL1.1", 101, 0},
        {"(12) OpenCL", 7, 0},  // a "(" in first place is not looked at
        {"OpenCL x.1 (12", 7, 1200},
        {"OpenCL 1.1 (abc)", 101, 0},
        {"OpenCL 99999999999.1", 7, 0},  // too big for an int: no match
        {"OpenCL 2147483647.0", 7, 0},   // 100 * major does not fit either
        {"OpenCL 1.2 (1e300)", 102, 0},  // a build beyond int is no build
        {"", 7, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        OPENCL_DEVICE_PROP p{};
        p.device_version_number = 7;
        // No case expects 9 afterwards, which shows that the build is set on each successful
        // parse, if only to 0.
        p.device_version_build = 9;
        STRING_PARSER sp(version_element(c.version), "coproc_opencl");
        ASSERT_EQ(p.parse(sp.xp, "/coproc_opencl"), 0);
        EXPECT_EQ(p.device_version_number, c.number);
        // The closing parenthesis is not needed: "OpenCL x.1 (12" gives 12 * 100 = 1200, although
        // its version number is not readable.
        EXPECT_EQ(p.device_version_build, c.build);
    }
}

TEST(OpenclDeviceProp, WritesExactFormatAndReadsItBackUnderEitherTag) {
    OPENCL_DEVICE_PROP p = sample_opencl_prop();
    STRING_WRITER w;
    EXPECT_GT(p.write(w.out, "cpu_opencl_prop"), 0);
    EXPECT_EQ(w.text(), read_testdata("opencl_prop.xml"));

    OPENCL_DEVICE_PROP back{};
    STRING_PARSER sp(w.text(), "cpu_opencl_prop");
    ASSERT_EQ(back.parse(sp.xp, "/cpu_opencl_prop"), 0);
    expect_same_opencl_xml(back, p);
    EXPECT_EQ(back.vendor_id, 0u);  // written, never read
    // back began as all zero and the XML has no element for these two, so the numbers can only
    // come from the version text.
    EXPECT_EQ(back.device_version_number, 102);
    EXPECT_EQ(back.device_version_build, 180011);

    // Under the other name the end tag differs: the element never ends.
    OPENCL_DEVICE_PROP other{};
    STRING_PARSER sp2(w.text(), "cpu_opencl_prop");
    EXPECT_EQ(other.parse(sp2.xp, "/coproc_opencl"), RC_XML_PARSE);
}

// The input stops after the version element, with no end tag, so parse runs out of tags.
TEST(OpenclDeviceProp, TruncatedElementKeepsFieldsReadAndDerivesNothing) {
    OPENCL_DEVICE_PROP p{};
    p.device_version_number = 5;
    STRING_PARSER sp(
        "<coproc_opencl><name>GPU &amp; co</name><available>1</available>"
        "<opencl_device_version>OpenCL 1.2</opencl_device_version>",
        "coproc_opencl");
    EXPECT_EQ(p.parse(sp.xp, "/coproc_opencl"), RC_XML_PARSE);
    EXPECT_STREQ(p.name, "GPU & co");
    EXPECT_EQ(p.available, 1);
    EXPECT_STREQ(p.opencl_device_version, "OpenCL 1.2");
    // "OpenCL 1.2" would have given 102; the 5 shows that the derivation did not run.
    EXPECT_EQ(p.device_version_number, 5);
}

TEST(OpenclDeviceProp, UnsignedFieldsTakeTheirFullRangeAndRefuseMore) {
    struct {
        const char* text;
        uint32_t expected;
    } cases[] = {
        {"4294967295", 4294967295u},
        {"4294967296", 77},  // beyond 32 bits: refused, the old value stays
        {"-1", 77},          // would wrap around: refused
        {"1150", 1150},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        OPENCL_DEVICE_PROP p{};
        p.max_clock_frequency = 77;
        // The name element that follows shows that reading goes on after a refused number.
        std::string xml = std::string("<e><max_clock_frequency>") + c.text +
                          "</max_clock_frequency><name>after</name></e>";
        STRING_PARSER sp(xml, "e");
        // A number out of range is not a parse error; the result is still 0.
        ASSERT_EQ(p.parse(sp.xp, "/e"), 0);
        EXPECT_EQ(p.max_clock_frequency, c.expected);
        EXPECT_STREQ(p.name, "after");
    }
}

TEST(OpenclDeviceProp, DescribeLineForms) {
    OPENCL_DEVICE_PROP p{};
    bounded_copy(p.name, "GeForce", sizeof p.name);
    bounded_copy(p.opencl_driver_version, "340.52", sizeof p.opencl_driver_version);
    p.global_mem_size = 2048ULL * 1048576;
    p.available_ram = 1024.0 * 1048576;
    p.peak_flops = 1.5e12;
    // The one %s left in the tail takes the version as it should be shown, after the trailing
    // space is dropped. The figures follow from the fields above: 2048 * 1048576 bytes is 2048MB,
    // and 1.5e12 / 1e9 is 1500.
    const char* tail =
        "GeForce (driver version 340.52, device version %s, 2048MB, 1024MB available, 1500 GFLOPS "
        "peak)";
    struct {
        int usage_state;
        const char* version;
        const char* shown;
        const char* form;
    } cases[] = {
        {1, "OpenCL 1.1 CUDA ", "OpenCL 1.1 CUDA", "OpenCL: NVIDIA 0 (not used): "},
        {5, "OpenCL 1.1", "OpenCL 1.1", "OpenCL: NVIDIA 0 (not used): "},
        {2, " ", " ", "OpenCL: NVIDIA 0: "},
        {0, "x ", "x", "OpenCL: NVIDIA 0 (ignored by config): "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.usage_state);
        p.usage_state = c.usage_state;
        bounded_copy(p.opencl_device_version, c.version, sizeof p.opencl_device_version);
        char expected[512], line[512];
        // n is the length of the prefix, so the next call writes the tail over its terminating
        // zero and joins the two.
        int n = snprintf(expected, sizeof expected, "%s", c.form);
        snprintf(expected + n, sizeof expected - n, tail, c.shown);
        p.describe(line, sizeof line, "NVIDIA");
        EXPECT_STREQ(line, expected);
    }
    // Twelve bytes hold eleven characters and the terminating zero, so the line is cut after
    // "NVI". The usage state left by the last case does not matter, since the forms differ only
    // further on.
    char small[12];
    p.describe(small, sizeof small, "NVIDIA");
    EXPECT_STREQ(small, "OpenCL: NVI");
}
