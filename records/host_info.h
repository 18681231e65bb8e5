// HOST_INFO: the computer the job runs on as the client measured it: time
// zone, network identity, CPU kind, count and benchmarks, memory and disk,
// operating system, the GPUs and the OpenCL properties of the CPU. It is
// the "host_info" element of the init data; "cpu_benchmarks" carries the
// benchmark figures alone. A plain value: copying copies the GPUs too.
#pragma once

#include <cstdio>

#include "records/coproc.h"
#include "records/opencl_device.h"

class XML_PARSER;
class TEXT_STREAM;

struct HOST_INFO {
    int timezone;  // offset, seconds
    char domain_name[256];
    char ip_addr[256];
    char host_cpid[64];
    int p_ncpus;
    char p_vendor[256];
    char p_model[256];
    char p_features[1024];  // lower case
    double p_fpops;
    double p_iops;
    double p_membw;
    double p_calculated;
    bool p_vm_extensions_disabled;
    double m_nbytes;
    double m_cache;
    double m_swap;
    double d_total;
    double d_free;
    char os_name[256];
    char os_version[256];
    char product_name[256];        // written, not read
    char virtualbox_version[256];  // empty: none installed
    COPROCS coprocs;
    bool have_cpu_opencl_prop;
    OPENCL_DEVICE_PROP cpu_opencl_prop;

    HOST_INFO();

    // Numbers 0, texts empty, flags false; coprocs and the contents of
    // cpu_opencl_prop stay as they are.
    void clear();

    // Reads after "<host_info>" up to its end tag. With benchmarks_only only
    // the benchmark figures and p_vm_extensions_disabled are taken. A
    // negative speed is taken as its size. Fields not present keep their
    // values; a broken GPU list or CPU OpenCL element is no error (the
    // latter leaves have_cpu_opencl_prop as it was). 0, or RC_XML_PARSE with
    // the fields read so far kept.
    [[nodiscard]] int parse(XML_PARSER& xp, bool benchmarks_only);

    // The element; the network identity and the GPUs only when asked. 0.
    int write(TEXT_STREAM& out, bool include_net_info, bool include_coprocs) const;

    // The "cpu_benchmarks" element. 0.
    int write_cpu_benchmarks(FILE* f) const;
    // Reads a "cpu_benchmarks" element line by line (the first line is
    // skipped); unreadable figures leave their fields. Always 0.
    int parse_cpu_benchmarks(FILE* f);
};
