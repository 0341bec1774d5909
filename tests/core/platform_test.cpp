#include "core/platform.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <thread>

using qel::platform::kernel_thread_name;

TEST(ThreadNames, KernelFormFitsAndKeepsTheIndex) {
  struct Case {
    const char* logical;
    const char* kernel;
  } cases[] = {
      {"qel-3", "qel-3"},
      {"qel-deflate-0", "qel-deflate-0"},
      {"qel-bzip2-encode-3", "qel-bz2enc-3"},
      {"qel-lz4-encode-11", "qel-lz4enc-11"},
      {"qel-zip-encode-7", "qel-zipenc-7"},
      {"qel-deflate-1000", "qel-deflat-1000"},
  };
  for (auto c : cases) {
    EXPECT_EQ(kernel_thread_name(c.logical), c.kernel);
    EXPECT_LE(kernel_thread_name(c.logical).size(), 15u);
  }
}

TEST(ThreadNames, NamingAThreadSetsBothForms) {
  std::thread t([] {
    qel::platform::name_current_thread("qel-bzip2-encode-3");
    EXPECT_EQ(qel::platform::current_thread_name(), "qel-bzip2-encode-3");
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    EXPECT_STREQ(buf, "qel-bz2enc-3");
  });
  t.join();
}

TEST(TestEnvironment, CtestPassesBuildAndSourceDirs) {
  EXPECT_NE(std::getenv("QEL_TEST_BIN_DIR"), nullptr);
  EXPECT_NE(std::getenv("QEL_SOURCE_DIR"), nullptr);
}
