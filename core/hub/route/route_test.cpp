#include "core/hub/route/router.h"

#include <gtest/gtest.h>

TEST(Route, Placeholder) { EXPECT_TRUE(veltrane::hub::route::safeEqual("a", "a")); }
