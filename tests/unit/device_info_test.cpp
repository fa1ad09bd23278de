/*
 * Checks the system readers against fixed text. Partition and disk listings come from a written
 * mount table and filesystem list, and memory figures from a meminfo text. CPU load comes from two
 * /proc/stat snapshots, and the local ISO time is checked under several time zones. Each device
 * test creates a test::AgentEnv and points g's source paths at files it writes. Only the disk
 * total depends on the host, through statvfs on the root.
 */
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include "agent_env.hpp"
#include "platform/system_stats.hpp"
#include "vokglobals.hpp"

namespace vok {
namespace {

// In /proc/filesystems form: a type marked nodev is virtual, the others sit on block devices.
const char* const kFilesystems =
    "nodev\tsysfs\nnodev\ttmpfs\nnodev\tproc\n\text4\n\tvfat\nnodev\toverlay\n\tbtrfs\n";

// Root is real, so statvfs on "/" works; the device names are the table's own.
const char* const kMounts =
    "sysfs /sys sysfs rw,nosuid,nodev,noexec,relatime 0 0\n"
    "/dev/sda1 / ext4 rw,relatime 0 0\n"
    "tmpfs /run tmpfs rw,nosuid,nodev 0 0\n"
    "/dev/sda1 /tmp ext4 rw,relatime 0 0\n"             // the same device again: left out
    "/dev/sdb1 /boot/efi vfat rw,nodev,relatime 0 0\n"  // nodev first...
    "/dev/sdb1 / vfat rw,relatime 0 0\n"                // ...so this later mount counts
    "/dev/sdc1 / btrfs rw,nodevices,relatime 0 0\n"     // "nodev" inside a longer option: skipped
    "overlay / overlay rw,relatime 0 0\n"               // virtual
    "/dev/sdd1 /mnt/with\\040space ext4 rw 0 0\n";

// physical_partitions keeps each mount on a non-nodev filesystem in table order, repeated devices
// included, and turns the \040 escape into a space; the sysfs, tmpfs and overlay lines drop out.
TEST(SystemStats, PhysicalPartitionsInTableOrder) {
    test::TempDir dir;
    const auto parts =
        platform::physical_partitions(dir.write("mounts", kMounts), dir.write("fs", kFilesystems));
    std::vector<std::string> seen;
    for (const auto& p : parts)
        seen.push_back(p.device + " " + p.mount_point);
    const std::vector<std::string> expected = {"/dev/sda1 /", "/dev/sda1 /tmp", "/dev/sdb1 /boot/efi",
                                               "/dev/sdb1 /", "/dev/sdc1 /",    "/dev/sdd1 /mnt/with space"};
    EXPECT_EQ(seen, expected);
}

TEST(DeviceInfo, DiskRecordsFollowTheFilterAndFirstMountRules) {
    test::AgentEnv env;
    // The string(const char*, count) constructor keeps only the text before the sdd1 line, whose
    // mount point does not exist on the test machine.
    g->mount_table = env.write("mounts", std::string(kMounts, std::string_view(kMounts).rfind("/dev/sdd1")));
    g->filesystems = env.write("fs", kFilesystems);
    const platform::Json disks = g->get_disk_info();
    ASSERT_EQ(disks.size(), 2u) << disks.dump();
    EXPECT_EQ(disks[0]["tags"], (platform::Json{{"name", "/dev/sda1"}}));
    EXPECT_EQ(disks[1]["tags"], (platform::Json{{"name", "/dev/sdb1"}}));
    const platform::Json& fields = disks[0]["fields"];
    std::vector<std::string> keys;
    for (const auto& [k, v] : fields.items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"used", "free", "total", "used_percent"}));
    // rfind at position 0 is a starts-with test: the JSON text must open with exactly this key
    // order.
    EXPECT_EQ(platform::to_json_text(disks[0]).rfind(
                  R"({"measurement": "disk_data", "tags": {"name": "/dev/sda1"}, "fields": {"used": )", 0),
              0u);

    struct statvfs st {};
    ASSERT_EQ(statvfs("/", &st), 0);
    // The total is in MiB: blocks times fragment size, divided by 1024 twice.
    EXPECT_DOUBLE_EQ(fields["total"].get<double>(),
                     static_cast<double>(st.f_blocks) * st.f_frsize / 1024 / 1024);

    // A mount point whose usage cannot be read fails the whole listing.
    g->mount_table = env.write("mounts", "/dev/sda1 /no/such/mount ext4 rw 0 0\n");
    EXPECT_THROW(g->get_disk_info(), std::runtime_error);
    // Nothing left after filtering: no records.
    g->mount_table = env.write("mounts", "tmpfs /run tmpfs rw 0 0\n");
    EXPECT_EQ(g->get_disk_info(), platform::Json::array());
}

TEST(DeviceInfo, MemoryFiguresInMebibytes) {
    test::AgentEnv env;
    g->meminfo = env.write("meminfo",
                           "MemTotal:       16280112 kB\n"  // 16,670,834,688 bytes
                           "MemFree:         1048576 kB\n"  // 1 GiB
                           "MemAvailable:    8140056 kB\n"
                           "Buffers:          123456 kB\n");
    // 16280112 kB / 1024 = 15898.546875 MiB; 1048576 kB gives 1024.0, printed with its decimal
    // point.
    EXPECT_EQ(platform::to_json_text(g->get_memory_total()), "15898.546875");
    EXPECT_EQ(platform::to_json_text(g->get_memory_free()), "1024.0");
    EXPECT_DOUBLE_EQ(g->get_memory_available(), 8140056.0 / 1024);
    EXPECT_DOUBLE_EQ(g->get_memory_used(), (16280112.0 - 8140056.0) / 1024);  // as free(1): total - available
    // Used 8140056 kB out of a total of 16280112 kB is exactly one half, hence 50.0.
    EXPECT_DOUBLE_EQ(g->get_memory_percent(), 50.0);

    // Without a MemTotal line, and without a file at all, the reader throws.
    g->meminfo = env.write("meminfo", "Cached: 1 kB\n");
    EXPECT_THROW(g->get_memory_total(), std::runtime_error);
    g->meminfo = env.dir.path() + "/missing";
    EXPECT_THROW(g->get_memory_total(), std::runtime_error);
}

TEST(DeviceInfo, CpuPercentSinceThePreviousCall) {
    test::AgentEnv env;
    g->proc_stat = env.write("stat", "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 1 2 3 4\n");
    g->get_cpu_percent();  // baseline
    // 300 more ticks, of which 100 idle and 50 iowait: 150 busy = 50 %.
    g->proc_stat = env.write("stat", "cpu  200 0 150 900 50 0 0 0 0 0\n");
    EXPECT_DOUBLE_EQ(g->get_cpu_percent(), 50.0);
    EXPECT_DOUBLE_EQ(g->get_cpu_percent(), 0.0);  // no time passed since
    // A text with no cpu line throws.
    g->proc_stat = env.write("stat", "intr 1 2\n");
    EXPECT_THROW(g->get_cpu_percent(), std::runtime_error);
}

TEST(DeviceInfo, UpdateTimeIsoForm) {
    // tzset() makes local time follow the new TZ; the test ends by unsetting TZ so later tests get
    // the default zone.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    using namespace std::chrono;
    const system_clock::time_point whole{seconds(1731899470)};
    EXPECT_EQ(iso_local_time(whole), "2024-11-18T11:11:10+08:00");
    // A fraction prints as six zero-padded microsecond digits, while a whole second prints none.
    EXPECT_EQ(iso_local_time(whole + microseconds(785555)), "2024-11-18T11:11:10.785555+08:00");
    EXPECT_EQ(iso_local_time(whole + microseconds(5)), "2024-11-18T11:11:10.000005+08:00");
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(iso_local_time(whole), "2024-11-18T03:11:10+00:00");
    setenv("TZ", "America/St_Johns", 1);  // a half-hour offset west of UTC
    tzset();
    EXPECT_EQ(iso_local_time(whole), "2024-11-17T23:41:10-03:30");
    unsetenv("TZ");
    tzset();
}

}  // namespace
}  // namespace vok
