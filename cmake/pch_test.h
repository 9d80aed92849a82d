// Precompiled for the engine's test programs: everything of pch.h, then
// GoogleTest and the test helpers nearly every test includes.
#pragma once
#include "cmake/pch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/testing/async.h"
#include "core/testing/memory_conn.h"
#include "core/testing/process.h"
