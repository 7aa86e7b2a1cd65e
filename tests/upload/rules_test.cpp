#include <gtest/gtest.h>
#include "upload/api.h"
#include "upload/worker.h"
TEST(Placeholder, Builds) {}
