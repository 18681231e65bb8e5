// Test helpers of the records: a parser over a string, fixtures from
// testdata/, and a sample OpenCL record.
#include "records/records_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "records/opencl_device.h"
#include "xml/base/str_util.h"

// Gives record tests a parser over text in memory, the contents of fixture files, and an OpenCL
// record with a field-by-field comparison. The parser reads from its own copy of the text, and its
// constructor can consume the start tag so that a record's parse can be called next.
STRING_PARSER::STRING_PARSER(const std::string& t, const char* start_tag) : text(t), xp(&in) {
    in.attach_read_buffer(text.c_str());
    if (start_tag) {
        // Here next_tag returning false means that an item was read.
        EXPECT_FALSE(xp.next_tag());
        EXPECT_STREQ(xp.last_item, start_tag);
    }
}

std::string read_testdata(const char* name) {
    // Without the environment variable the path is relative to the current directory.
    const char* src = getenv("DRAVO_SOURCE_DIR");
    std::string path = std::string(src ? src : ".") + "/records/testdata/" + name;
    // Binary mode keeps the line ends as stored, which an exact comparison needs.
    std::ifstream f(path, std::ios::binary);
    // The failure is not fatal: the function goes on and returns what it could read, which is
    // empty for a missing file.
    EXPECT_TRUE(f.good()) << "cannot read " << path;
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

OPENCL_DEVICE_PROP sample_opencl_prop() {
    OPENCL_DEVICE_PROP p{};
    bounded_copy(p.name, "Tahiti", sizeof p.name);
    bounded_copy(p.vendor, "Advanced Micro Devices, Inc.", sizeof p.vendor);
    p.vendor_id = 4098;
    p.available = 1;
    p.half_fp_config = 0;
    p.single_fp_config = 191;
    p.double_fp_config = 63;
    p.endian_little = 1;
    p.execution_capabilities = 1;
    bounded_copy(p.extensions, "cl_khr_fp64 cl_amd_fp64 cl_khr_global_int32_base_atomics",
                 sizeof p.extensions);
    // 3 GiB, that is 3 * 2^30, which does not fit in 32 bits.
    p.global_mem_size = 3221225472ULL;
    p.local_mem_size = 32768;
    p.max_clock_frequency = 1000;
    p.max_compute_units = 32;
    bounded_copy(p.opencl_platform_version, "OpenCL 2.0 AMD-APP (1800.11)",
                 sizeof p.opencl_platform_version);
    bounded_copy(p.opencl_device_version, "OpenCL 1.2 AMD-APP (1800.11)",
                 sizeof p.opencl_device_version);
    bounded_copy(p.opencl_driver_version, "1800.11 (VM)", sizeof p.opencl_driver_version);
    return p;
}

// The derived device_version_number and device_version_build are not compared here.
void expect_same_opencl_xml(const OPENCL_DEVICE_PROP& a, const OPENCL_DEVICE_PROP& b) {
    EXPECT_STREQ(a.name, b.name);
    EXPECT_STREQ(a.vendor, b.vendor);
    EXPECT_EQ(a.available, b.available);
    EXPECT_EQ(a.half_fp_config, b.half_fp_config);
    EXPECT_EQ(a.single_fp_config, b.single_fp_config);
    EXPECT_EQ(a.double_fp_config, b.double_fp_config);
    EXPECT_EQ(a.endian_little, b.endian_little);
    EXPECT_EQ(a.execution_capabilities, b.execution_capabilities);
    EXPECT_STREQ(a.extensions, b.extensions);
    EXPECT_EQ(a.global_mem_size, b.global_mem_size);
    EXPECT_EQ(a.local_mem_size, b.local_mem_size);
    EXPECT_EQ(a.max_clock_frequency, b.max_clock_frequency);
    EXPECT_EQ(a.max_compute_units, b.max_compute_units);
    EXPECT_STREQ(a.opencl_platform_version, b.opencl_platform_version);
    EXPECT_STREQ(a.opencl_device_version, b.opencl_device_version);
    EXPECT_STREQ(a.opencl_driver_version, b.opencl_driver_version);
}
