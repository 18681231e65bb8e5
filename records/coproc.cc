// The generic coprocessor record, the request read from the same element,
// the resource names, and COPROCS, the table of a host's coprocessors with
// one record per GPU kind (those are in coproc_cuda.cc, coproc_ati.cc and
// coproc_intel_gpu.cc); also what those kinds share (coproc_kind.h).
#include "records/coproc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "records/coproc_kind.h"
#include "records/scan_util.h"
#include "records/text_field.h"
#include "xml/base/error_codes.h"
#include "xml/base/str_util.h"
#include "xml/text_stream.h"
#include "xml/xml_parser.h"

namespace {

// One kind element into its record; a failed one leaves the record cleared.
template <typename KIND>
bool parse_kind(XML_PARSER& xp, KIND& kind) {
    // A parse that stops halfway has already stored some fields, so the clear in the failure
    // branch keeps them from being taken for a real device.
    if (kind.parse(xp) == 0) return true;
    kind.clear();
    return false;
}

}  // namespace

// Meant to be called from a kind's own tag loop: true means the current tag was one of these and
// has been read, false leaves it to the caller. Pass a null flag when there is no extra boolean to
// read; with a flag, value must point to a bool.
bool parse_coproc_common(XML_PARSER& xp, COPROC& c, const char* flag, bool* value) {
    if (xp.read_int("count", c.count)) return true;
    if (xp.read_double("peak_flops", c.peak_flops)) return true;
    if (flag && xp.read_bool(flag, *value)) return true;
    if (xp.read_bool("have_opencl", c.have_opencl)) return true;
    if (xp.read_double("available_ram", c.available_ram)) return true;
    if (xp.read_double("req_secs", c.req_secs)) return true;
    if (xp.read_double("req_instances", c.req_instances)) return true;
    if (xp.read_double("estimated_delay", c.estimated_delay)) return true;
    return false;
}

// Seventeen significant digits let a double come back from its decimal text unchanged.
void write_coproc_request(TEXT_STREAM& out, const COPROC& c) {
    out.printf(
        "   <req_secs>%.17g</req_secs>\n"
        "   <req_instances>%.17g</req_instances>\n"
        "   <estimated_delay>%.17g</estimated_delay>\n",
        c.req_secs, c.req_instances, c.estimated_delay);
}

// The clock is in MHz, hence the 1e6: 20 units at 1000 MHz with per_unit 8 give 1.6e11. The cast
// comes first so that the whole product is computed in double and cannot overflow an integer. Only
// a zero unit count selects the fallback; a zero clock gives 0.
double opencl_peak_flops(const OPENCL_DEVICE_PROP& p, double per_unit, double fallback) {
    if (p.max_compute_units == 0) return fallback;
    return static_cast<double>(p.max_compute_units) * p.max_clock_frequency * per_unit * 1e6;
}

// The count is stored as given, even above 64, but only the first 64 slots exist to be numbered.
// Slots from n on keep their old values.
void number_coproc_devices(COPROC& c, int n) {
    c.count = n;
    for (int i = 0; i < n && i < MAX_COPROC_INSTANCES; i++) c.device_nums[i] = i;
}

const char* resource_type_name(int kind) {
    switch (kind) {
        case RESOURCE_CPU:
            return "CPU";
        case RESOURCE_NVIDIA:
            return "NVIDIA";
        case RESOURCE_ATI:
            return "ATI";
        case RESOURCE_INTEL_GPU:
            return "intel_gpu";
    }
    return "unknown";
}

const char* resource_display_name(int kind) {
    switch (kind) {
        case RESOURCE_CPU:
            return "CPU";
        case RESOURCE_NVIDIA:
            return "NVIDIA GPU";
        case RESOURCE_ATI:
            return "AMD/ATI GPU";
        case RESOURCE_INTEL_GPU:
            return "Intel GPU";
    }
    return "unknown";
}

// Fields whose tags are absent keep their earlier values, since nothing is reset here. Input that
// ends before the end tag is an error even if all three were read.
int PCI_INFO::parse(XML_PARSER& xp) {
    while (!xp.next_tag()) {
        if (!xp.last_is_tag) continue;
        if (!strcmp(xp.last_item, "/pci_info")) return 0;
        if (xp.read_int("bus_id", bus_id)) continue;
        if (xp.read_int("device_id", device_id)) continue;
        if (xp.read_int("domain_id", domain_id)) continue;
    }
    return RC_XML_PARSE;
}

void COPROC::clear() {
    type[0] = 0;
    count = 0;
    peak_flops = 0;
    have_cuda = have_cal = have_opencl = false;
    available_ram = 0;
    req_secs = req_instances = estimated_delay = 0;
    memset(device_nums, 0, sizeof device_nums);
    opencl_prop = OPENCL_DEVICE_PROP{};
}

void COPROC::write(TEXT_STREAM& out) const {
    out.printf("<coproc>\n   <type>%s</type>\n   <count>%d</count>\n</coproc>\n",
               escaped_field(type).c_str(), count);
}

int COPROC::parse(XML_PARSER& xp) {
    clear();
    // Default numbering for an element without a device list; a list read below overwrites it from
    // slot 0.
    for (int i = 0; i < MAX_COPROC_INSTANCES; i++) device_nums[i] = i;
    while (!xp.next_tag()) {
        if (!xp.last_is_tag) continue;
        if (!strcmp(xp.last_item, "/coproc")) return type[0] ? 0 : RC_XML_PARSE;
        if (read_text_field(xp, "type", type, sizeof type)) continue;
        if (xp.read_int("count", count)) continue;
        if (xp.read_double("peak_flops", peak_flops)) continue;
        char nums[256];
        if (TEXT_READ t = read_text_field(xp, "device_nums", nums, sizeof nums)) {
            // The tag was recognised but gave no usable text, so nums must not be scanned and the
            // default numbers stay.
            if (t != TEXT_TAKEN) continue;
            const char* p = nums;
            // The loop ends at the first number that cannot be read or after 64. A list of three
            // leaves slots 4 to 63 at their own index.
            for (int i = 0; i < MAX_COPROC_INSTANCES && scan_int(p, device_nums[i]); i++) {
            }
            continue;
        }
    }
    return RC_XML_PARSE;
}

// The count is a double here, so a request for 0.5 survives, where COPROC::parse reads an int.
int COPROC_REQUEST::parse(XML_PARSER& xp) {
    type[0] = 0;
    count = 0;
    while (!xp.next_tag()) {
        if (!xp.last_is_tag) continue;
        if (!strcmp(xp.last_item, "/coproc")) return type[0] ? 0 : RC_XML_PARSE;
        if (read_text_field(xp, "type", type, sizeof type)) continue;
        if (xp.read_double("count", count)) continue;
    }
    return RC_XML_PARSE;
}

// The kind records are zeroed first: their clear leaves the PCI entries.
COPROCS::COPROCS() : entry_count(0), entries(), cuda(), ati(), intel_gpu() {
    reset();
}

void COPROCS::reset() {
    entry_count = 0;
    // Value initialisation also zeroes the PCI entries, which clear would leave alone.
    for (COPROC& e : entries) e = COPROC{};
    cuda.clear();
    ati.clear();
    intel_gpu.clear();
    // The braces matter: clear skips the PCI entries, and add copies the whole struct, so they
    // would otherwise be copied uninitialised.
    COPROC cpu{};
    cpu.clear();
    bounded_copy(cpu.type, resource_type_name(RESOURCE_CPU), sizeof cpu.type);
    // With entry_count at 0 this lands in entry 0, the slot the rest of the table relies on being
    // the CPU.
    add(cpu);
}

void COPROCS::add(const COPROC& entry) {
    if (entry_count >= MAX_RESOURCE_ENTRIES) return;
    // The search starts at 1, so the CPU entry is not compared. A duplicate type or a full table
    // drops the entry without telling the caller.
    for (int i = 1; i < entry_count; i++) {
        if (!strcmp(entries[i].type, entry.type)) return;
    }
    entries[entry_count++] = entry;
}

// On a missing end tag the kinds read so far stay in place, so the caller must check the result.
int COPROCS::parse(XML_PARSER& xp) {
    reset();
    while (!xp.next_tag()) {
        if (!xp.last_is_tag) continue;
        if (!strcmp(xp.last_item, "/coprocs")) return 0;
        const COPROC* kind = nullptr;
        if (!strcmp(xp.last_item, "coproc_cuda")) {
            if (parse_kind(xp, cuda)) kind = &cuda;
        } else if (!strcmp(xp.last_item, "coproc_ati")) {
            if (parse_kind(xp, ati)) kind = &ati;
        } else if (!strcmp(xp.last_item, "coproc_intel_gpu")) {
            if (parse_kind(xp, intel_gpu)) kind = &intel_gpu;
        }
        // Unlike add, a second element of a kind gets its own entry.
        if (kind && entry_count < MAX_RESOURCE_ENTRIES) entries[entry_count++] = *kind;
    }
    return RC_XML_PARSE;
}

// Output comes from the kind records, so an entry that was only passed to add does not appear.
void COPROCS::write(TEXT_STREAM& out, bool scheduler_form) const {
    out.printf("    <coprocs>\n");
    if (cuda.count) cuda.write(out, scheduler_form);
    if (ati.count) ati.write(out, scheduler_form);
    if (intel_gpu.count) intel_gpu.write(out, scheduler_form);
    out.printf("    </coprocs>\n");
}

void COPROCS::summary(char* buf, size_t size) const {
    // Without room for even the terminator, the next line would write outside the buffer.
    if (size == 0) return;
    buf[0] = 0;
    char group[512];
    if (cuda.count) {
        snprintf(group, sizeof group, "[CUDA|%s|%d|%dMB|%d|%d]", cuda.name, cuda.count,
                 megabytes_int(cuda.totalGlobalMem), cuda.drvVersion,
                 cuda.opencl_prop.device_version_number);
        bounded_append(buf, group, size);
    }
    if (ati.count) {
        // localRAM is already in megabytes, so it is printed directly, while the other two kinds
        // convert their memory size first.
        snprintf(group, sizeof group, "[CAL|%s|%d|%dMB|%s|%d]", ati.name, ati.count, ati.localRAM,
                 ati.version, ati.opencl_prop.device_version_number);
        bounded_append(buf, group, size);
    }
    if (intel_gpu.count) {
        snprintf(group, sizeof group, "[INTEL|%s|%d|%dMB|%s|%d]", intel_gpu.name, intel_gpu.count,
                 megabytes_int(static_cast<double>(intel_gpu.opencl_prop.global_mem_size)),
                 intel_gpu.version, intel_gpu.opencl_prop.device_version_number);
        bounded_append(buf, group, size);
    }
}
