#pragma once

#include <corvane/session/user_store.hpp>

#include <memory>
#include <typeindex>

namespace corvane::detail {

/// The user store of every object of the application class `application_class`: one per
/// served class for the whole process, so users outlive the connection that added them.
std::shared_ptr<UserStore> server_user_store(std::type_index application_class);

}  // namespace corvane::detail
