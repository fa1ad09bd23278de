// The processor's name from /proc/cpuinfo texts as real machines give them (the fixtures are shortened
// copies, one block per processor as the kernel writes it).
#include <gtest/gtest.h>

#include <string>

#include "vokglobals.hpp"

namespace vok {
namespace {

// `count` processor blocks, numbered from `first`, each followed by the empty line that ends it.
std::string processors(int first, int count, const std::string& block) {
    std::string text;
    for (int i = first; i < first + count; ++i) {
        text += "processor\t: " + std::to_string(i) + "\n" + block + "\n";
    }
    return text;
}

const std::string kIntelLaptop = processors(0, 2,
                                            "vendor_id\t: GenuineIntel\n"
                                            "cpu family\t: 6\n"
                                            "model\t\t: 142\n"
                                            "model name\t: Intel(R) Core(TM) i7-8565U CPU @ 1.80GHz\n"
                                            "stepping\t: 12\n"
                                            "cpu MHz\t\t: 1992.000\n"
                                            "cache size\t: 8192 KB\n"
                                            "cpu cores\t: 4\n"
                                            "flags\t\t: fpu vme de pse tsc msr pae mce cx8 apic sep\n");

// Raspberry Pi 4 under a 64-bit kernel: no "model name", and "Model" names the board, not the processor.
const std::string kRaspberryPi4Arm64 = processors(0, 4,
                                                  "BogoMIPS\t: 108.00\n"
                                                  "Features\t: fp asimd evtstrm crc32 cpuid\n"
                                                  "CPU implementer\t: 0x41\n"
                                                  "CPU architecture: 8\n"
                                                  "CPU variant\t: 0x0\n"
                                                  "CPU part\t: 0xd08\n"
                                                  "CPU revision\t: 3\n") +
                                       "Revision\t: c03111\n"
                                       "Serial\t\t: 100000002a5a3a40\n"
                                       "Model\t\t: Raspberry Pi 4 Model B Rev 1.1\n";

// Raspberry Pi 3 under a 32-bit kernel (armhf): "model name" is only the architecture's generic name, and
// "Hardware" names the SoC family whatever the SoC.
const std::string kRaspberryPi3Armv7 = processors(0, 4,
                                                  "model name\t: ARMv7 Processor rev 4 (v7l)\n"
                                                  "BogoMIPS\t: 38.40\n"
                                                  "Features\t: half thumb fastmult vfp edsp neon vfpv3 tls "
                                                  "vfpv4 idiva idivt vfpd32 lpae evtstrm crc32\n"
                                                  "CPU implementer\t: 0x41\n"
                                                  "CPU architecture: 7\n"
                                                  "CPU variant\t: 0x0\n"
                                                  "CPU part\t: 0xd03\n"
                                                  "CPU revision\t: 4\n") +
                                       "Hardware\t: BCM2835\n"
                                       "Revision\t: a02082\n"
                                       "Serial\t\t: 00000000c2b16c39\n"
                                       "Model\t\t: Raspberry Pi 3 Model B Rev 1.2\n";

// RK3588 (big.LITTLE) under a mainline kernel: two kinds of core, nothing else names them.
const std::string kRk3588 =
    processors(0, 4,
               "BogoMIPS\t: 48.00\n"
               "Features\t: fp asimd evtstrm aes pmull sha1 sha2 crc32 atomics fphp asimdhp\n"
               "CPU implementer\t: 0x41\n"
               "CPU architecture: 8\n"
               "CPU variant\t: 0x2\n"
               "CPU part\t: 0xd05\n"
               "CPU revision\t: 0\n") +
    processors(4, 4,
               "BogoMIPS\t: 48.00\n"
               "Features\t: fp asimd evtstrm aes pmull sha1 sha2 crc32 atomics fphp asimdhp\n"
               "CPU implementer\t: 0x41\n"
               "CPU architecture: 8\n"
               "CPU variant\t: 0x4\n"
               "CPU part\t: 0xd0b\n"
               "CPU revision\t: 0\n");

// A core the table does not know, with and without a line that names the chip.
const std::string kQualcommCores = processors(0, 2,
                                              "CPU implementer\t: 0x51\n"
                                              "CPU architecture: 8\n"
                                              "CPU variant\t: 0x7\n"
                                              "CPU part\t: 0x803\n"
                                              "CPU revision\t: 12\n");

TEST(CpuBrand, FromTheTextsOfRealMachines) {
    struct Case {
        const char* machine;
        std::string cpuinfo;
        std::string brand;
    };
    const Case cases[] = {
        {"x86-64 laptop", kIntelLaptop, "Intel(R) Core(TM) i7-8565U CPU @ 1.80GHz"},
        {"Raspberry Pi 4, arm64", kRaspberryPi4Arm64, "ARM Cortex-A72"},
        {"Raspberry Pi 3, armhf", kRaspberryPi3Armv7, "ARM Cortex-A53"},
        {"RK3588, big.LITTLE", kRk3588, "ARM Cortex-A55 + ARM Cortex-A76"},
        {"unknown core, chip named", kQualcommCores + "Hardware\t: Qualcomm Technologies, Inc SDM845\n",
         "Qualcomm Technologies, Inc SDM845"},
        {"unknown core, nothing else", kQualcommCores, "Qualcomm part 0x803"},
        {"unknown vendor", "CPU implementer\t: 0x6d\nCPU part\t: 0x2\n", "implementer 0x6d part 0x002"},
        {"old 32-bit Arm kernel", "Processor\t: ARMv7 Processor rev 10 (v7l)\nHardware\t: Freescale i.MX6\n",
         "ARMv7 Processor rev 10 (v7l)"},
        {"MIPS router",
         "system type\t\t: MediaTek MT7621 ver:1 eco:3\nprocessor\t\t: 0\ncpu model\t\t: MIPS 1004Kc V2.15\n",
         "MIPS 1004Kc V2.15"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cpu_brand_from_cpuinfo(c.cpuinfo), c.brand) << c.machine;
    }
}

TEST(CpuBrand, BrokenOrEmptyTextGivesNoName) {
    for (const std::string text : {"", "\n\n", "CPU implementer\t: 0xzz\nCPU part\t: 0xd08\n",
                                   "CPU part\t: 0xd08\n", "model name\t:\n", "no colon anywhere"}) {
        EXPECT_EQ(cpu_brand_from_cpuinfo(text), "") << text;
    }
}

}  // namespace
}  // namespace vok
