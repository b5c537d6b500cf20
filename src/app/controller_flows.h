#pragma once
// What the Controller's flow topics share and nothing else includes.

#include "app/controller.h"

#include <memory>

namespace vesk::app {

// The guarded job's steps 1 to 3 (background thread): checks the account generation under the
// account lock, gets the session from the provider, checks again and binds a client to it.
// BackendError "signed_out" when the account changed or no one is signed in.
std::shared_ptr<service::backend::Backend> guarded_client(const std::weak_ptr<Controller::Liveness>& alive,
                                                          int generation);

// The mint job (background thread); the number of tokens minted.
int mint(const std::weak_ptr<Controller::Liveness>& alive, const Controller::MintJob& job,
         const std::vector<std::pair<QString, QString>>& pairs, const QStringList& terms, const QString& trigger);

inline constexpr double ATTEMPT_SLACK = 2.0;

}  // namespace vesk::app
