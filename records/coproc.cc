#include "records/coproc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "records/scan_util.h"
#include "records/text_field.h"
#include "xml/base/error_codes.h"
#include "xml/base/str_util.h"
#include "xml/text_stream.h"
#include "xml/xml_parser.h"

namespace {

constexpr double DEFAULT_PEAK_FLOPS = 5e10;
constexpr double DEFAULT_INTEL_PEAK_FLOPS = 4.5e10;
constexpr double MEGABYTE = 1048576;

// The tags every kind element starts with; flag names the kind's own
// capability flag besides "have_opencl" (null for Intel).
bool parse_common(XML_PARSER& xp, COPROC& c, const char* flag, bool* value) {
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

// "512 512 64": the first integer, then the ones after the first and the
// second blank. An element whose integer is missing or too big stays.
void parse_triple(const char* text, int* out) {
    const char* p = text;
    int v;
    if (scan_int(p, v)) out[0] = v;
    const char* b1 = strchr(text, ' ');
    if (!b1) return;
    p = b1 + 1;
    if (scan_int(p, v)) out[1] = v;
    const char* b2 = strchr(b1 + 1, ' ');
    if (!b2) return;
    p = b2 + 1;
    if (scan_int(p, v)) out[2] = v;
}

// The request lines of the scheduler form.
void write_request(TEXT_STREAM& out, const COPROC& c) {
    out.printf(
        "   <req_secs>%.17g</req_secs>\n"
        "   <req_instances>%.17g</req_instances>\n"
        "   <estimated_delay>%.17g</estimated_delay>\n",
        c.req_secs, c.req_instances, c.estimated_delay);
}

double opencl_peak(const OPENCL_DEVICE_PROP& p, double per_unit, double fallback) {
    if (p.max_compute_units == 0) return fallback;
    return static_cast<double>(p.max_compute_units) * p.max_clock_frequency * per_unit * 1e6;
}

// One kind element into its record; a failed one leaves the record cleared.
template <typename KIND>
bool parse_kind(XML_PARSER& xp, KIND& kind) {
    if (kind.parse(xp) == 0) return true;
    kind.clear();
    return false;
}

void number_devices(COPROC& c, int n) {
    c.count = n;
    for (int i = 0; i < n && i < MAX_COPROC_INSTANCES; i++) c.device_nums[i] = i;
}

}  // namespace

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
    for (int i = 0; i < MAX_COPROC_INSTANCES; i++) device_nums[i] = i;
    while (!xp.next_tag()) {
        if (!xp.last_is_tag) continue;
        if (!strcmp(xp.last_item, "/coproc")) return type[0] ? 0 : RC_XML_PARSE;
        if (read_text_field(xp, "type", type, sizeof type)) continue;
        if (xp.read_int("count", count)) continue;
        if (xp.read_double("peak_flops", peak_flops)) continue;
        char nums[256];
        if (TEXT_READ t = read_text_field(xp, "device_nums", nums, sizeof nums)) {
            if (t != TEXT_TAKEN) continue;
            const char* p = nums;
            for (int i = 0; i < MAX_COPROC_INSTANCES && scan_int(p, device_nums[i]); i++) {
            }
            continue;
        }
    }
    return RC_XML_PARSE;
}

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

void COPROC_CUDA::clear() {
    COPROC::clear();
    bounded_copy(type, resource_type_name(RESOURCE_NVIDIA), sizeof type);
    estimated_delay = -1;
    cudaVersion = drvVersion = 0;
    name[0] = 0;
    totalGlobalMem = sharedMemPerBlock = 0;
    regsPerBlock = warpSize = 0;
    memPitch = 0;
    maxThreadsPerBlock = 0;
    memset(maxThreadsDim, 0, sizeof maxThreadsDim);
    memset(maxGridSize, 0, sizeof maxGridSize);
    clockRate = 0;
    totalConstMem = 0;
    major = minor = 0;
    textureAlignment = 0;
    deviceOverlap = multiProcessorCount = 0;
}

void COPROC_CUDA::estimate_peak_flops() {
    double peak;
    if (clockRate) {
        int cores, ops;
        if (major == 1) {
            cores = 8;
            ops = 3;
        } else if (major == 2) {
            cores = minor == 0 ? 32 : 48;
            ops = 2;
        } else {
            cores = 192;
            ops = 2;
        }
        peak = static_cast<double>(ops) * cores * clockRate * 1000.0 * multiProcessorCount;
    } else {
        peak = opencl_peak(opencl_prop, 16, DEFAULT_PEAK_FLOPS);
    }
    peak_flops = peak > 0 ? peak : DEFAULT_PEAK_FLOPS;
}

int COPROC_CUDA::parse(XML_PARSER& xp) {
    int npci = 0;
    while (!xp.next_tag()) {
        if (!xp.last_is_tag) continue;
        if (!strcmp(xp.last_item, "/coproc_cuda")) {
            if (peak_flops == 0) estimate_peak_flops();
            if (available_ram == 0) available_ram = totalGlobalMem;
            return 0;
        }
        if (parse_common(xp, *this, "have_cuda", &have_cuda)) continue;
        if (xp.read_int("cudaVersion", cudaVersion)) continue;
        if (xp.read_int("drvVersion", drvVersion)) continue;
        if (read_text_field(xp, "name", name, sizeof name)) continue;
        if (xp.read_double("totalGlobalMem", totalGlobalMem)) continue;
        if (xp.read_double("sharedMemPerBlock", sharedMemPerBlock)) continue;
        if (xp.read_int("regsPerBlock", regsPerBlock)) continue;
        if (xp.read_int("warpSize", warpSize)) continue;
        if (xp.read_double("memPitch", memPitch)) continue;
        if (xp.read_int("maxThreadsPerBlock", maxThreadsPerBlock)) continue;
        char text[256];
        if (TEXT_READ t = read_text_field(xp, "maxThreadsDim", text, sizeof text)) {
            if (t == TEXT_TAKEN) parse_triple(text, maxThreadsDim);
            continue;
        }
        if (TEXT_READ t = read_text_field(xp, "maxGridSize", text, sizeof text)) {
            if (t == TEXT_TAKEN) parse_triple(text, maxGridSize);
            continue;
        }
        if (xp.read_int("clockRate", clockRate)) continue;
        if (xp.read_double("totalConstMem", totalConstMem)) continue;
        if (xp.read_int("major", major)) continue;
        if (xp.read_int("minor", minor)) continue;
        if (xp.read_double("textureAlignment", textureAlignment)) continue;
        if (xp.read_int("deviceOverlap", deviceOverlap)) continue;
        if (xp.read_int("multiProcessorCount", multiProcessorCount)) continue;
        if (!strcmp(xp.last_item, "pci_info")) {
            PCI_INFO pci{};
            (void)pci.parse(xp);  // a broken entry shows as the next item failing
            if (npci < MAX_COPROC_INSTANCES) pci_infos[npci++] = pci;
            continue;
        }
        if (!strcmp(xp.last_item, "coproc_opencl")) {
            int rc = opencl_prop.parse(xp, "/coproc_opencl");
            if (rc) return rc;
            continue;
        }
    }
    return RC_XML_PARSE;
}

void COPROC_CUDA::write(TEXT_STREAM& out, bool scheduler_form) const {
    out.printf(
        "<coproc_cuda>\n"
        "   <count>%d</count>\n"
        "   <name>%s</name>\n"
        "   <available_ram>%.17g</available_ram>\n"
        "   <have_cuda>%d</have_cuda>\n"
        "   <have_opencl>%d</have_opencl>\n",
        count, escaped_field(name).c_str(), available_ram, have_cuda ? 1 : 0, have_opencl ? 1 : 0);
    if (scheduler_form) write_request(out, *this);
    out.printf(
        "   <peak_flops>%.17g</peak_flops>\n"
        "   <cudaVersion>%d</cudaVersion>\n"
        "   <drvVersion>%d</drvVersion>\n"
        "   <totalGlobalMem>%.17g</totalGlobalMem>\n"
        "   <sharedMemPerBlock>%.17g</sharedMemPerBlock>\n"
        "   <regsPerBlock>%d</regsPerBlock>\n"
        "   <warpSize>%d</warpSize>\n"
        "   <memPitch>%.17g</memPitch>\n"
        "   <maxThreadsPerBlock>%d</maxThreadsPerBlock>\n"
        "   <maxThreadsDim>%d %d %d</maxThreadsDim>\n"
        "   <maxGridSize>%d %d %d</maxGridSize>\n"
        "   <clockRate>%d</clockRate>\n"
        "   <totalConstMem>%.17g</totalConstMem>\n"
        "   <major>%d</major>\n"
        "   <minor>%d</minor>\n"
        "   <textureAlignment>%.17g</textureAlignment>\n"
        "   <deviceOverlap>%d</deviceOverlap>\n"
        "   <multiProcessorCount>%d</multiProcessorCount>\n",
        peak_flops, cudaVersion, drvVersion, totalGlobalMem, sharedMemPerBlock, regsPerBlock,
        warpSize, memPitch, maxThreadsPerBlock, maxThreadsDim[0], maxThreadsDim[1],
        maxThreadsDim[2], maxGridSize[0], maxGridSize[1], maxGridSize[2], clockRate, totalConstMem,
        major, minor, textureAlignment, deviceOverlap, multiProcessorCount);
    if (have_opencl) opencl_prop.write(out, "coproc_opencl");
    if (!scheduler_form) {
        for (int i = 0; i < count && i < MAX_COPROC_INSTANCES; i++) {
            out.printf(
                "<pci_info>\n"
                "   <bus_id>%d</bus_id>\n"
                "   <device_id>%d</device_id>\n"
                "   <domain_id>%d</domain_id>\n"
                "</pci_info>\n",
                pci_infos[i].bus_id, pci_infos[i].device_id, pci_infos[i].domain_id);
        }
    }
    out.printf("</coproc_cuda>\n");
}

void COPROC_CUDA::describe(char* buf, size_t size) const {
    char drv[32], cuda_version[32];
    if (drvVersion) {
        snprintf(drv, sizeof drv, "%d.%02d", drvVersion / 100, drvVersion % 100);
    } else {
        bounded_copy(drv, "unknown", sizeof drv);
    }
    if (cudaVersion) {
        snprintf(cuda_version, sizeof cuda_version, "%d.%d", cudaVersion / 1000,
                 cudaVersion % 1000);
    } else {
        bounded_copy(cuda_version, "unknown", sizeof cuda_version);
    }
    snprintf(buf, size,
             "%s (driver version %s, CUDA version %s, compute capability %d.%d, %.0fMB, %.0fMB "
             "available, %.0f GFLOPS peak)",
             name, drv, cuda_version, major, minor, totalGlobalMem / MEGABYTE,
             available_ram / MEGABYTE, peak_flops / 1e9);
}

void COPROC_CUDA::fake(int driver_version, double ram, double avail_ram, int n) {
    clear();
    bounded_copy(name, "Fake NVIDIA GPU", sizeof name);
    have_cuda = true;
    cudaVersion = 7050;
    drvVersion = driver_version;
    totalGlobalMem = ram;
    available_ram = avail_ram;
    sharedMemPerBlock = 49152;
    regsPerBlock = 65536;
    warpSize = 32;
    memPitch = 2147483647;
    maxThreadsPerBlock = 1024;
    maxThreadsDim[0] = 1024;
    maxThreadsDim[1] = 1024;
    maxThreadsDim[2] = 64;
    maxGridSize[0] = 2147483647;
    maxGridSize[1] = 65535;
    maxGridSize[2] = 65535;
    clockRate = 1100000;
    totalConstMem = 65536;
    major = 5;
    minor = 2;
    textureAlignment = 512;
    deviceOverlap = 1;
    multiProcessorCount = 16;
    number_devices(*this, n);
    estimate_peak_flops();
}

void COPROC_ATI::clear() {
    COPROC::clear();
    bounded_copy(type, resource_type_name(RESOURCE_ATI), sizeof type);
    estimated_delay = -1;
    name[0] = 0;
    version[0] = 0;
    version_num = 0;
    atirt_detected = amdrt_detected = false;
    target = localRAM = uncachedRemoteRAM = cachedRemoteRAM = 0;
    engineClock = 0;
    memoryClock = wavefrontSize = numberOfSIMD = doublePrecision = 0;
    pitch_alignment = surface_alignment = 0;
    maxResource1DWidth = maxResource2DWidth = maxResource2DHeight = 0;
}

void COPROC_ATI::estimate_peak_flops() {
    double peak;
    if (numberOfSIMD) {
        peak = static_cast<double>(numberOfSIMD) * wavefrontSize * 5.0 * engineClock * 1e6;
    } else {
        peak = opencl_peak(opencl_prop, 80, DEFAULT_PEAK_FLOPS);
    }
    peak_flops = peak > 0 ? peak : DEFAULT_PEAK_FLOPS;
}

int COPROC_ATI::parse(XML_PARSER& xp) {
    while (!xp.next_tag()) {
        if (!xp.last_is_tag) continue;
        if (!strcmp(xp.last_item, "/coproc_ati")) {
            int abc[3];
            if (version[0] && scan_ints(version, '.', abc, 3) == 3) {
                long long n = 10000000LL * abc[0] + 10000LL * abc[1] + abc[2];
                // A number that does not fit is no version number at all.
                if (n >= INT32_MIN && n <= INT32_MAX) version_num = static_cast<int>(n);
            }
            if (peak_flops == 0) estimate_peak_flops();
            if (available_ram == 0) available_ram = localRAM * MEGABYTE;
            return 0;
        }
        if (parse_common(xp, *this, "have_cal", &have_cal)) continue;
        if (read_text_field(xp, "name", name, sizeof name)) continue;
        if (read_text_field(xp, "CALVersion", version, sizeof version)) continue;
        if (xp.read_bool("amdrt_detected", amdrt_detected)) continue;
        if (xp.read_bool("atirt_detected", atirt_detected)) continue;
        if (xp.read_int("target", target)) continue;
        if (xp.read_int("localRAM", localRAM)) continue;
        if (xp.read_int("uncachedRemoteRAM", uncachedRemoteRAM)) continue;
        if (xp.read_int("cachedRemoteRAM", cachedRemoteRAM)) continue;
        uint64_t clock;
        if (xp.read_ulonglong("engineClock", clock)) {
            // Written as unsigned: read the full range, refuse what is beyond it.
            if (clock <= UINT32_MAX) engineClock = static_cast<unsigned>(clock);
            continue;
        }
        if (xp.read_int("memoryClock", memoryClock)) continue;
        if (xp.read_int("wavefrontSize", wavefrontSize)) continue;
        if (xp.read_int("numberOfSIMD", numberOfSIMD)) continue;
        int dp;
        if (xp.read_int("doublePrecision", dp)) {
            doublePrecision = dp ? 1 : 0;
            continue;
        }
        if (xp.read_int("pitch_alignment", pitch_alignment)) continue;
        if (xp.read_int("surface_alignment", surface_alignment)) continue;
        if (xp.read_int("maxResource1DWidth", maxResource1DWidth)) continue;
        if (xp.read_int("maxResource2DWidth", maxResource2DWidth)) continue;
        if (xp.read_int("maxResource2DHeight", maxResource2DHeight)) continue;
        if (!strcmp(xp.last_item, "coproc_opencl")) {
            int rc = opencl_prop.parse(xp, "/coproc_opencl");
            if (rc) return rc;
            continue;
        }
    }
    return RC_XML_PARSE;
}

void COPROC_ATI::write(TEXT_STREAM& out, bool scheduler_form) const {
    out.printf(
        "<coproc_ati>\n"
        "   <count>%d</count>\n"
        "   <name>%s</name>\n"
        "   <available_ram>%.17g</available_ram>\n"
        "   <have_cal>%d</have_cal>\n"
        "   <have_opencl>%d</have_opencl>\n",
        count, escaped_field(name).c_str(), available_ram, have_cal ? 1 : 0, have_opencl ? 1 : 0);
    if (scheduler_form) write_request(out, *this);
    out.printf(
        "   <peak_flops>%.17g</peak_flops>\n"
        "   <CALVersion>%s</CALVersion>\n"
        "   <target>%d</target>\n"
        "   <localRAM>%d</localRAM>\n"
        "   <uncachedRemoteRAM>%d</uncachedRemoteRAM>\n"
        "   <cachedRemoteRAM>%d</cachedRemoteRAM>\n"
        "   <engineClock>%u</engineClock>\n"
        "   <memoryClock>%d</memoryClock>\n"
        "   <wavefrontSize>%d</wavefrontSize>\n"
        "   <numberOfSIMD>%d</numberOfSIMD>\n"
        "   <doublePrecision>%d</doublePrecision>\n"
        "   <pitch_alignment>%d</pitch_alignment>\n"
        "   <surface_alignment>%d</surface_alignment>\n"
        "   <maxResource1DWidth>%d</maxResource1DWidth>\n"
        "   <maxResource2DWidth>%d</maxResource2DWidth>\n"
        "   <maxResource2DHeight>%d</maxResource2DHeight>\n"
        "%s%s",
        peak_flops, escaped_field(version).c_str(), target, localRAM, uncachedRemoteRAM,
        cachedRemoteRAM, engineClock, memoryClock, wavefrontSize, numberOfSIMD, doublePrecision,
        pitch_alignment, surface_alignment, maxResource1DWidth, maxResource2DWidth,
        maxResource2DHeight, atirt_detected ? "    <atirt_detected/>\n" : "",
        amdrt_detected ? "    <amdrt_detected/>\n" : "");
    if (have_opencl) opencl_prop.write(out, "coproc_opencl");
    out.printf("</coproc_ati>\n");
}

void COPROC_ATI::describe(char* buf, size_t size) const {
    snprintf(buf, size, "%s (CAL version %s, %dMB, %.0fMB available, %.0f GFLOPS peak)", name,
             version, localRAM, available_ram / MEGABYTE, peak_flops / 1e9);
}

void COPROC_ATI::fake(double ram, double avail_ram, int n) {
    clear();
    bounded_copy(name, "Fake AMD GPU", sizeof name);
    bounded_copy(version, "1.4.1848", sizeof version);
    version_num = 10041848;
    have_cal = true;
    localRAM = megabytes_int(ram);
    available_ram = avail_ram;
    target = 9;
    uncachedRemoteRAM = 1788;
    cachedRemoteRAM = 2047;
    engineClock = 850;
    memoryClock = 1200;
    wavefrontSize = 64;
    numberOfSIMD = 20;
    doublePrecision = 1;
    pitch_alignment = 256;
    surface_alignment = 4096;
    maxResource1DWidth = 16384;
    maxResource2DWidth = 16384;
    maxResource2DHeight = 16384;
    number_devices(*this, n);
    estimate_peak_flops();
}

void COPROC_INTEL_GPU::clear() {
    COPROC::clear();
    bounded_copy(type, resource_type_name(RESOURCE_INTEL_GPU), sizeof type);
    estimated_delay = -1;
    name[0] = 0;
    version[0] = 0;
}

void COPROC_INTEL_GPU::estimate_peak_flops() {
    double peak = opencl_peak(opencl_prop, 8, DEFAULT_INTEL_PEAK_FLOPS);
    peak_flops = peak > 0 ? peak : DEFAULT_INTEL_PEAK_FLOPS;
}

int COPROC_INTEL_GPU::parse(XML_PARSER& xp) {
    while (!xp.next_tag()) {
        if (!xp.last_is_tag) continue;
        if (!strcmp(xp.last_item, "/coproc_intel_gpu")) {
            if (peak_flops == 0) estimate_peak_flops();
            if (available_ram == 0)
                available_ram = static_cast<double>(opencl_prop.global_mem_size);
            return 0;
        }
        if (parse_common(xp, *this, nullptr, nullptr)) continue;
        if (read_text_field(xp, "name", name, sizeof name)) continue;
        if (read_text_field(xp, "version", version, sizeof version)) continue;
        if (!strcmp(xp.last_item, "coproc_opencl")) {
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
    if (scheduler_form) write_request(out, *this);
    out.printf("   <peak_flops>%.17g</peak_flops>\n   <version>%s</version>\n", peak_flops,
               escaped_field(version).c_str());
    if (have_opencl) opencl_prop.write(out, "coproc_opencl");
    out.printf("</coproc_intel_gpu>\n");
}

void COPROC_INTEL_GPU::fake(double ram, double avail_ram, int n) {
    clear();
    bounded_copy(name, "Fake Intel GPU", sizeof name);
    bounded_copy(version, "1.2", sizeof version);
    have_opencl = true;
    available_ram = avail_ram;
    OPENCL_DEVICE_PROP& p = opencl_prop;
    bounded_copy(p.name, name, sizeof p.name);
    bounded_copy(p.vendor, "Intel(R) Corporation", sizeof p.vendor);
    bounded_copy(p.opencl_device_version, "OpenCL 1.2 ", sizeof p.opencl_device_version);
    bounded_copy(p.opencl_driver_version, "10.18.10", sizeof p.opencl_driver_version);
    p.available = 1;
    p.endian_little = 1;
    p.global_mem_size = ram > 0 && ram < 1.8e19 ? static_cast<uint64_t>(ram) : 0;
    p.local_mem_size = 65536;
    p.max_clock_frequency = 1150;
    p.max_compute_units = 20;
    p.derive_version_numbers();
    number_devices(*this, n);
    estimate_peak_flops();
}

// The kind records are zeroed first: their clear leaves the PCI entries.
COPROCS::COPROCS() : entry_count(0), entries(), cuda(), ati(), intel_gpu() {
    reset();
}

void COPROCS::reset() {
    entry_count = 0;
    for (COPROC& e : entries) e = COPROC{};
    cuda.clear();
    ati.clear();
    intel_gpu.clear();
    COPROC cpu{};
    cpu.clear();
    bounded_copy(cpu.type, resource_type_name(RESOURCE_CPU), sizeof cpu.type);
    add(cpu);
}

void COPROCS::add(const COPROC& entry) {
    if (entry_count >= MAX_RESOURCE_ENTRIES) return;
    for (int i = 1; i < entry_count; i++) {
        if (!strcmp(entries[i].type, entry.type)) return;
    }
    entries[entry_count++] = entry;
}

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

void COPROCS::write(TEXT_STREAM& out, bool scheduler_form) const {
    out.printf("    <coprocs>\n");
    if (cuda.count) cuda.write(out, scheduler_form);
    if (ati.count) ati.write(out, scheduler_form);
    if (intel_gpu.count) intel_gpu.write(out, scheduler_form);
    out.printf("    </coprocs>\n");
}

void COPROCS::summary(char* buf, size_t size) const {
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
