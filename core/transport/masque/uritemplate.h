// RFC 6570 URI templates, as far as CONNECT-IP needs them: whether a text
// is a template at all, and whether it has variables.
#pragma once

#include "core/common/errors/error.h"

#include <string>
#include <string_view>
#include <vector>

namespace veltrane::transport::masque {

// The variable names of template t in order of appearance, or "connect-ip:
// invalid URI template" (with the reason) when t is not an RFC 6570
// template (level 4).
Result<std::vector<std::string>> TemplateVariables(std::string_view t);

}  // namespace veltrane::transport::masque
