// COPROC_INTEL_GPU: an Intel GPU, described by its OpenCL properties: read,
// written, estimated, and made up for a run without the hardware.
#include "records/coproc.h"

#include <cstdio>
#include <cstring>

#include "records/coproc_kind.h"
#include "records/text_field.h"
#include "xml/base/error_codes.h"
#include "xml/base/str_util.h"
#include "xml/text_stream.h"
#include "xml/xml_parser.h"

namespace {

// Handles a GPU record whose speed and memory size are derived from its OpenCL block. parse()
// fills the record tag by tag and at the closing tag derives the values still at zero from
// opencl_prop; the speed falls back on this constant when the properties yield nothing above zero.
// fake() fills in the properties itself and then runs the same estimate.
constexpr double DEFAULT_INTEL_PEAK_FLOPS = 4.5e10;

}  // namespace

void COPROC_INTEL_GPU::clear() {
    COPROC::clear();
    bounded_copy(type, resource_type_name(RESOURCE_INTEL_GPU), sizeof type);
    estimated_delay = -1;
    name[0] = 0;
    version[0] = 0;
}

void COPROC_INTEL_GPU::estimate_peak_flops() {
    // Eight operations per unit and cycle: 20 units at 1150 MHz give 1.84e11.
    double peak = opencl_peak_flops(opencl_prop, 8, DEFAULT_INTEL_PEAK_FLOPS);
    peak_flops = peak > 0 ? peak : DEFAULT_INTEL_PEAK_FLOPS;
}

int COPROC_INTEL_GPU::parse(XML_PARSER& xp) {
    while (!xp.next_tag()) {
        if (!xp.last_is_tag) continue;
        if (!strcmp(xp.last_item, "/coproc_intel_gpu")) {
            if (peak_flops == 0) estimate_peak_flops();
            // global_mem_size is in bytes, as available_ram is, so it is taken over unscaled.
            if (available_ram == 0)
                available_ram = static_cast<double>(opencl_prop.global_mem_size);
            return 0;
        }
        if (parse_coproc_common(xp, *this, nullptr, nullptr)) continue;
        if (read_text_field(xp, "name", name, sizeof name)) continue;
        if (read_text_field(xp, "version", version, sizeof version)) continue;
        if (!strcmp(xp.last_item, "coproc_opencl")) {
            // An error in the block ends the whole parse before any value is derived.
            int rc = opencl_prop.parse(xp, "/coproc_opencl");
            if (rc) return rc;
            continue;
        }
    }
    return RC_XML_PARSE;
}

void COPROC_INTEL_GPU::write(TEXT_STREAM& out, bool scheduler_form) const {
    out.printf(
        "<coproc_intel_gpu>\n"
        "   <count>%d</count>\n"
        "   <name>%s</name>\n"
        "   <available_ram>%.17g</available_ram>\n"
        "   <have_opencl>%d</have_opencl>\n",
        count, escaped_field(name).c_str(), available_ram, have_opencl ? 1 : 0);
    if (scheduler_form) write_coproc_request(out, *this);
    out.printf("   <peak_flops>%.17g</peak_flops>\n   <version>%s</version>\n", peak_flops,
               escaped_field(version).c_str());
    if (have_opencl) opencl_prop.write(out, "coproc_opencl");
    out.printf("</coproc_intel_gpu>\n");
}

void COPROC_INTEL_GPU::fake(double ram, double avail_ram, int n) {
    clear();
    bounded_copy(name, "Fake Intel GPU", sizeof name);
    bounded_copy(version, "1.2", sizeof version);
    // Without this flag write() would leave out the properties set below.
    have_opencl = true;
    available_ram = avail_ram;
    OPENCL_DEVICE_PROP& p = opencl_prop;
    bounded_copy(p.name, name, sizeof p.name);
    bounded_copy(p.vendor, "Intel(R) Corporation", sizeof p.vendor);
    bounded_copy(p.opencl_device_version, "OpenCL 1.2 ", sizeof p.opencl_device_version);
    bounded_copy(p.opencl_driver_version, "10.18.10", sizeof p.opencl_driver_version);
    p.available = 1;
    p.endian_little = 1;
    // Converting a double outside the range of uint64_t is undefined, so sizes from 1.8e19 up
    // become 0, as do negative ones and NaN, which fails both comparisons.
    p.global_mem_size = ram > 0 && ram < 1.8e19 ? static_cast<uint64_t>(ram) : 0;
    p.local_mem_size = 65536;
    p.max_clock_frequency = 1150;
    p.max_compute_units = 20;
    // Has to follow the version strings set above.
    p.derive_version_numbers();
    number_coproc_devices(*this, n);
    estimate_peak_flops();
}
