#include "platform/process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace qor::platform {
namespace {

TEST(ProcessTest, ThisProcessExistsAndAReapedChildDoesNot) {
  EXPECT_EQ(current_process_id(), static_cast<uint32_t>(::getpid()));
  EXPECT_TRUE(process_exists(current_process_id()));
  EXPECT_TRUE(process_exists(1));  // init, owned by another user for most callers

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(process_exists(static_cast<uint64_t>(child)));

  // Ids no process has; 0 would otherwise mean this process group.
  EXPECT_FALSE(process_exists(0));
  EXPECT_FALSE(process_exists(uint64_t{1} << 40));
}

}  // namespace
}  // namespace qor::platform
