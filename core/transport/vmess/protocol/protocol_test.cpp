#include "core/transport/vmess/protocol/protocol.h"
#include <gtest/gtest.h>
