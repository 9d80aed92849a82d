// Precompiled for every application target: the part shared with the
// engine (cmake/pch_common.h), Boost.JSON and the application's own
// most-included headers. Only stable headers belong here, since a change
// to one rebuilds everything.
#pragma once
#include "cmake/pch_common.h"

#include <boost/json/value.hpp>

#include <filesystem>

#include "app/errors/app_error.h"
#include "app/json/reader.h"
#include "app/json/writer.h"
#include "app/logging/log.h"
#include "app/result/expected.h"
#include "app/runtime/asio.h"
