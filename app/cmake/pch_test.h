// Precompiled for the application's test programs: everything of pch.h,
// then GoogleTest.
#pragma once
#include "app/cmake/pch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
