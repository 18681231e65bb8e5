// OPENCL_DEVICE_PROP: what OpenCL reports about one device. The same record
// is read and written as "coproc_opencl" (inside a coprocessor) or as
// "cpu_opencl_prop" (inside the host description). Reading derives the
// device version number and build from the device version text. A plain
// value; a new record is all zero.
#pragma once

#include <cstddef>
#include <cstdint>

class XML_PARSER;
class TEXT_STREAM;

struct OPENCL_DEVICE_PROP {
    char name[256];
    char vendor[256];
    uint32_t vendor_id;  // written, not read
    int available;
    uint64_t half_fp_config;
    uint64_t single_fp_config;
    uint64_t double_fp_config;
    int endian_little;
    uint64_t execution_capabilities;
    char extensions[1024];
    uint64_t global_mem_size;
    uint64_t local_mem_size;
    uint32_t max_clock_frequency;  // MHz
    uint32_t max_compute_units;
    char opencl_platform_version[64];
    char opencl_device_version[64];
    int device_version_number;  // 100 * major + minor
    int device_version_build;   // last "(n)" of the device version, * 100
    char opencl_driver_version[32];
    // Not in the XML form: filled by whoever detects the device, for describe.
    int device_num;
    double peak_flops;
    int usage_state;  // OPENCL_IGNORED, OPENCL_UNUSED or OPENCL_USED
    double available_ram;

    enum : int { OPENCL_IGNORED = 0, OPENCL_UNUSED = 1, OPENCL_USED = 2 };

    // Reads after the start tag up to end_tag ("/coproc_opencl" or
    // "/cpu_opencl_prop"). Fields not present keep their values; the derived
    // numbers are set only when the end tag is reached. 0 or RC_XML_PARSE.
    [[nodiscard]] int parse(XML_PARSER& xp, const char* end_tag);

    // The element under tag; the result of the one formatted write.
    int write(TEXT_STREAM& out, const char* tag) const;

    // The message line for a device of the resource kind kind_name.
    void describe(char* buf, size_t size, const char* kind_name) const;

    // Sets device_version_number from a text that begins "OpenCL
    // major.minor" (any other leaves it as it was) and device_version_build
    // from its last "(n)", rounded, 0 when there is none.
    void derive_version_numbers();
};
