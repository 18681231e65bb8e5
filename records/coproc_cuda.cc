// COPROC_CUDA: an NVIDIA GPU as its CUDA driver describes it: read,
// written, estimated, described in a line, and made up for a run without
// the hardware.
#include "records/coproc.h"

#include <cstdio>
#include <cstring>

#include "records/coproc_kind.h"
#include "records/scan_util.h"
#include "records/text_field.h"
#include "xml/base/error_codes.h"
#include "xml/base/str_util.h"
#include "xml/text_stream.h"
#include "xml/xml_parser.h"

namespace {

// "512 512 64": the first integer, then the ones after the first and the
// second blank. An element whose integer is missing or too big stays.
void parse_triple(const char* text, int* out) {
    const char* p = text;
    int v;
    // Later elements are located by the blanks, not by where scan_int() stopped, so a bad integer
    // does not shift the others: "512 x 64" sets elements 0 and 2 and leaves 1 alone.
    if (scan_int(p, v)) out[0] = v;
    const char* b1 = strchr(text, ' ');
    // "65535" ends here with element 0 set and the other two as they were.
    if (!b1) return;
    p = b1 + 1;
    if (scan_int(p, v)) out[1] = v;
    const char* b2 = strchr(b1 + 1, ' ');
    if (!b2) return;
    p = b2 + 1;
    if (scan_int(p, v)) out[2] = v;
}

}  // namespace

// Clears the base part first, so the type name and the delay of -1 set afterwards stand. parse()
// does not call this: a caller that reuses a record has to, or values of the previous GPU stay in
// it.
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
    // sizeof covers the whole member array. The zeros matter because parse_triple() leaves an
    // element alone when the text has no integer for it.
    memset(maxThreadsDim, 0, sizeof maxThreadsDim);
    memset(maxGridSize, 0, sizeof maxGridSize);
    clockRate = 0;
    totalConstMem = 0;
    major = minor = 0;
    textureAlignment = 0;
    deviceOverlap = multiProcessorCount = 0;
}

// Multiplies operations per cycle, cores, clock and multiprocessors, or turns to the OpenCL
// properties when no clock is known. Capability 2.1 with a clockRate of 1500000 and 16
// multiprocessors gives 2 * 48 * 1500000 * 1000 * 16 = 2.304e12.
void COPROC_CUDA::estimate_peak_flops() {
    double peak;
    if (clockRate) {
        int cores, ops;
        // major and minor choose the cores per multiprocessor and the operations per cycle. The
        // last branch takes whatever is not 1 or 2, including the 0 of a record whose input gave
        // no major.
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
        // clockRate is in kHz, hence the factor of 1000. The cast makes the product floating point
        // from its first factor, so it cannot overflow int.
        peak = static_cast<double>(ops) * cores * clockRate * 1000.0 * multiProcessorCount;
    } else {
        peak = opencl_peak_flops(opencl_prop, 16, DEFAULT_PEAK_FLOPS);
    }
    // A negative clockRate passes the test above and gives a negative product, which the default
    // replaces here.
    peak_flops = peak > 0 ? peak : DEFAULT_PEAK_FLOPS;
}

int COPROC_CUDA::parse(XML_PARSER& xp) {
    // Counts within this call, so the entries of a second element overwrite the array from index
    // 0.
    int npci = 0;
    while (!xp.next_tag()) {
        if (!xp.last_is_tag) continue;
        if (!strcmp(xp.last_item, "/coproc_cuda")) {
            // Zero counts as not given, so a speed or memory size from the input wins over the
            // derived one. Both memory fields are in bytes and need no scaling.
            if (peak_flops == 0) estimate_peak_flops();
            if (available_ram == 0) available_ram = totalGlobalMem;
            return 0;
        }
        if (parse_coproc_common(xp, *this, "have_cuda", &have_cuda)) continue;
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
        // A nonzero result other than TEXT_TAKEN still settles this tag: the dimensions keep their
        // values and the loop moves on.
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
            // A fresh entry for each element keeps the previous one's ids out of it. The entry is
            // parsed even when the array is full, to take the parser past it; of 66 entries the
            // last two are dropped.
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
    if (scheduler_form) write_coproc_request(out, *this);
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
    // The count decides how many entries go out, not how many were read, and the array size caps
    // it: a count of 70 writes 64. The scheduler form leaves them out.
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
        // %02d keeps the zero of a small second part: 30805 shows as 308.05, not 308.5. A
        // drvVersion of 0 means the version is not known.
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

// Takes both memory sizes in bytes and stores them unscaled. driver_version has the form of
// drvVersion, so 35288 is described as 352.88.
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
    number_coproc_devices(*this, n);
    // Comes after the fields it reads: capability 5.2 takes the last branch, and 2 * 192 * 1100000
    // * 1000 * 16 gives 6.7584e12.
    estimate_peak_flops();
}
