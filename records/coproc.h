// Coprocessor descriptions: the resource kinds, the generic COPROC record,
// one record per GPU kind (CUDA, CAL, Intel) with its device properties and
// OpenCL properties, and COPROCS, the "coprocs" element of the host
// description with its table of resources (entry 0 always the CPU). Missing
// peak speeds are estimated when an element is read. All plain values.
#pragma once

#include <cstddef>

#include "records/opencl_device.h"

class XML_PARSER;
class TEXT_STREAM;

enum : int {
    RESOURCE_CPU = 0,
    RESOURCE_NVIDIA = 1,
    RESOURCE_ATI = 2,
    RESOURCE_INTEL_GPU = 3,
};

// "CPU", "NVIDIA", "ATI", "intel_gpu"; "unknown" for any other number.
const char* resource_type_name(int kind);
// "CPU", "NVIDIA GPU", "AMD/ATI GPU", "Intel GPU"; "unknown" otherwise.
const char* resource_display_name(int kind);

constexpr int MAX_COPROC_INSTANCES = 64;
constexpr int MAX_RESOURCE_ENTRIES = 8;

struct PCI_INFO {
    int bus_id;
    int device_id;
    int domain_id;

    // Reads up to "/pci_info". 0 or RC_XML_PARSE.
    [[nodiscard]] int parse(XML_PARSER& xp);
};

struct COPROC {
    char type[256];
    int count;
    double peak_flops;
    bool have_cuda;
    bool have_cal;
    bool have_opencl;
    double available_ram;
    double req_secs;
    double req_instances;
    double estimated_delay;
    int device_nums[MAX_COPROC_INSTANCES];
    PCI_INFO pci_infos[MAX_COPROC_INSTANCES];
    OPENCL_DEVICE_PROP opencl_prop;

    // Everything zero or empty except the PCI entries, which stay.
    void clear();

    // The generic "coproc" element: type and count only.
    void write(TEXT_STREAM& out) const;
    // Clears, numbers the devices 0 to 63, then reads up to "/coproc". 0 when
    // a type was given, else RC_XML_PARSE; RC_XML_PARSE at end of input.
    [[nodiscard]] int parse(XML_PARSER& xp);
};

// A request for a (fractional) number of coprocessors, read from the same
// "coproc" element.
struct COPROC_REQUEST {
    char type[256];
    double count;

    // Reads up to "/coproc"; 0 only when a type was given.
    [[nodiscard]] int parse(XML_PARSER& xp);
};

struct COPROC_CUDA : COPROC {
    int cudaVersion;
    int drvVersion;
    char name[256];
    double totalGlobalMem;
    double sharedMemPerBlock;
    int regsPerBlock;
    int warpSize;
    double memPitch;
    int maxThreadsPerBlock;
    int maxThreadsDim[3];
    int maxGridSize[3];
    int clockRate;  // kHz
    double totalConstMem;
    int major;
    int minor;
    double textureAlignment;
    int deviceOverlap;
    int multiProcessorCount;

    void clear();
    // Reads after "<coproc_cuda>" up to its end tag, without clearing first;
    // fills in peak_flops and available_ram when they are 0. 0, RC_XML_PARSE
    // or the error of the OpenCL element.
    [[nodiscard]] int parse(XML_PARSER& xp);
    // The scheduler form adds the request figures and leaves out PCI entries.
    void write(TEXT_STREAM& out, bool scheduler_form) const;
    void estimate_peak_flops();
    void describe(char* buf, size_t size) const;
    // Made-up device properties for running without hardware.
    void fake(int driver_version, double ram, double avail_ram, int n);
};

struct COPROC_ATI : COPROC {
    char name[256];
    char version[50];  // "CALVersion"
    int version_num;
    bool atirt_detected;
    bool amdrt_detected;
    int target;
    int localRAM;  // MB
    int uncachedRemoteRAM;
    int cachedRemoteRAM;
    unsigned engineClock;  // MHz
    int memoryClock;
    int wavefrontSize;
    int numberOfSIMD;
    int doublePrecision;  // 0 or 1
    int pitch_alignment;
    int surface_alignment;
    int maxResource1DWidth;
    int maxResource2DWidth;
    int maxResource2DHeight;

    void clear();
    // As COPROC_CUDA::parse; also derives version_num from "a.b.c".
    [[nodiscard]] int parse(XML_PARSER& xp);
    void write(TEXT_STREAM& out, bool scheduler_form) const;
    void estimate_peak_flops();
    void describe(char* buf, size_t size) const;
    void fake(double ram, double avail_ram, int n);
};

struct COPROC_INTEL_GPU : COPROC {
    char name[256];
    char version[50];

    void clear();
    [[nodiscard]] int parse(XML_PARSER& xp);
    void write(TEXT_STREAM& out, bool scheduler_form) const;
    void estimate_peak_flops();
    void fake(double ram, double avail_ram, int n);
};

struct COPROCS {
    int entry_count;
    COPROC entries[MAX_RESOURCE_ENTRIES];
    COPROC_CUDA cuda;
    COPROC_ATI ati;
    COPROC_INTEL_GPU intel_gpu;

    // A table holding the CPU entry alone, kind records cleared.
    COPROCS();

    // Appends a copy when there is room and no GPU entry of that type yet.
    void add(const COPROC& entry);
    // Reads after "<coprocs>" up to its end tag, replacing everything. A kind
    // element that fails is cleared and skipped. 0 or RC_XML_PARSE.
    [[nodiscard]] int parse(XML_PARSER& xp);
    // The kinds whose count is not 0; the table itself is not written.
    void write(TEXT_STREAM& out, bool scheduler_form) const;
    // One bracket group per present kind, cut to fit buf.
    void summary(char* buf, size_t size) const;

  private:
    void reset();
};
