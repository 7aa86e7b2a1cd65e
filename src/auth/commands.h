// The account's page commands.
#pragma once

#include "framework/commands.h"

namespace zelqo_desktop_lib::auth {

// auth_has_session, auth_sign_out, auth_oauth_cancel, auth_oauth_start, auth_verify_otp,
// auth_refresh and auth_access_token.
zelqo::CommandList commands();

}  // namespace zelqo_desktop_lib::auth
