// What the records of the GPU kinds (coproc_cuda.cc, coproc_ati.cc,
// coproc_intel_gpu.cc) share of the generic record: its tags in a kind
// element, the request lines of the scheduler form, the numbering of the
// devices, and a peak speed from the OpenCL properties. For those files.
#pragma once

#include "records/coproc.h"

constexpr double DEFAULT_PEAK_FLOPS = 5e10;
constexpr double MEGABYTE = 1048576;

// The tags every kind element starts with; flag names the kind's own
// capability flag besides "have_opencl" (null for Intel). True when the
// current tag was one of them.
bool parse_coproc_common(XML_PARSER& xp, COPROC& c, const char* flag, bool* value);

// The request lines of the scheduler form.
void write_coproc_request(TEXT_STREAM& out, const COPROC& c);

// The compute units times their clock (MHz) times per_unit operations a
// cycle; fallback when the properties give no units.
double opencl_peak_flops(const OPENCL_DEVICE_PROP& p, double per_unit, double fallback);

// n devices, numbered 0 to n - 1.
void number_coproc_devices(COPROC& c, int n);
