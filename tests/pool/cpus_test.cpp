// The cgroup CPU quota as read from a cgroup tree made here.
#include "platform/cpus.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Builds a throwaway cgroup tree under the temporary directory, with a `self` file naming the
// process's groups and an `fs` folder in the place of the mount, and checks how many CPUs
// quotaCpus derives from it. The table-driven tests empty the tree before each case, so a file
// from the case before cannot count. The process id and the test's name in the path keep tests
// that run at the same time apart. A result of 0 means no quota.
class quotaTree_t : public ::testing::Test {
 protected:
  void SetUp() override {
    Root = fs::temp_directory_path() /
           ("vantoril-quota-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(Root);
    fs::create_directories(Root);
  }
  void TearDown() override { fs::remove_all(Root); }
  void put(const std::string& rel, const std::string& text) {
    const fs::path p = Root / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  unsigned quota() { return platform::quotaCpus((Root / "self").string(), (Root / "fs").string()); }
  fs::path Root;
};

TEST_F(quotaTree_t, V2CpuMaxRoundsUpAndTheTightestGroupUpTheTreeWins) {
  struct case_t {
    const char* leaf;
    const char* parent;
    unsigned cpus;
  } cases[] = {
      {"max 100000\n", nullptr, 0},               // no quota
      {"200000 100000\n", nullptr, 2},            // two CPUs
      {"150000 100000\n", nullptr, 2},            // one and a half: rounded up
      {"50000 100000\n", nullptr, 1},             // less than one is one
      {"max 100000\n", "300000 100000\n", 3},     // set above the process's group
      {"800000 100000\n", "300000 100000\n", 3},  // the tighter of the two
      {"garbage\n", nullptr, 0},                  // unreadable: no quota
  };
  for (const case_t& c : cases) {
    fs::remove_all(Root);
    put("self", "0::/job/step\n");
    put("fs/job/step/cpu.max", c.leaf);
    // Without a parent text the file is missing, which must not count as a limit or an error:
    // "200000 100000" in the leaf alone still gives 2.
    if (c.parent) put("fs/job/cpu.max", c.parent);
    EXPECT_EQ(quota(), c.cpus) << c.leaf << " / " << (c.parent ? c.parent : "-");
  }
}

TEST_F(quotaTree_t, V1QuotaOverPeriodUnderTheControllersMount) {
  struct case_t {
    const char* self;
    const char* dir;
    const char* quota;
    unsigned cpus;
  } cases[] = {
      {"4:cpu,cpuacct:/slurm/job7\n", "fs/cpu,cpuacct/slurm/job7/", "400000\n", 4},
      {"4:cpuacct,cpu:/slurm/job7\n", "fs/cpu/slurm/job7/", "250000\n", 3},  // linked as cpu
      {"4:cpu,cpuacct:/slurm/job7\n", "fs/cpu,cpuacct/slurm/job7/", "-1\n", 0},
      {"4:memory:/slurm/job7\n", "fs/memory/slurm/job7/", "100000\n", 0},  // not the CPU's
  };
  for (const case_t& c : cases) {
    fs::remove_all(Root);
    // The systemd line comes first, so the CPU controller's line has to be searched for and not
    // taken from the top.
    put("self", std::string("9:name=systemd:/\n") + c.self);
    // Quota over period, rounded up: 250000 / 100000 is 2.5 and gives 3. A quota of -1 means
    // unlimited.
    put(std::string(c.dir) + "cpu.cfs_quota_us", c.quota);
    put(std::string(c.dir) + "cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(quota(), c.cpus) << c.self << c.dir;
  }
}

TEST_F(quotaTree_t, NoCgroupFileIsNoQuota) {
  // SetUp makes only the empty root, so neither `self` nor `fs` exists here.
  EXPECT_EQ(quota(), 0u);
  EXPECT_GE(platform::availableCpus(), 1u);
}

}  // namespace
