#pragma once
// One request's task runtime: the workspace moves a task between applications by catalogue id only
// (the launcher activates the entry, and a surface with its grants is made only for a window then
// checked to be in front), and the native task runner routes the request to the window in front or
// a catalogued application, builds the surface for that window (a paired browser tab, a command
// adapter such as Excel's, or UI Automation) and runs the task loop.

#include "assistant/accessibility.h"
#include "assistant/applications.h"
#include "assistant/desktop_adapter.h"
#include "assistant/runner.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vesk::assistant {

inline const std::string CURRENT_APPLICATION_ID = "000000000000000000000000";
inline constexpr int OPTION_LABEL_LIMIT = 320;
inline const std::vector<std::string> DESKTOP_TOOLS = {"ui.set_value", "ui.replace_text", "ui.edit_text", "ui.toggle",
                                                       "ui.select",    "ui.focus",        "ui.type_keys", "ui.invoke",
                                                       "ui.dismiss",   "ui.reveal_text",  "ui.expand"};
inline const std::vector<std::string> BROWSER_TOOLS = {"browser.navigate", "browser.fill", "browser.select",
                                                       "browser.invoke", "browser.activate"};

// A tool adapter bound to one window and generation, with its tools in order.
struct BoundAdapter {
  ToolAdapterPtr adapter;
  Target target;
  std::int64_t generation = 0;
  std::vector<std::string> tools;
  std::function<void(ToolRegistry&)> register_tools;
  // The same cells read again, for a source with spreadsheet facts (command adapters only).
  std::function<Json(const Json& source, const CancelTokenPtr& token)> refresh_source;
};
using AdapterFactory = std::function<std::optional<BoundAdapter>(const Target& target, std::int64_t generation)>;
using VisualFactory = std::function<Surface(const Target& target, const SessionPtr& session)>;
using LookFunction = std::function<Observation(const Target& target, const CancelTokenPtr& token)>;

class Workspace : public TaskWorkspace {
 public:
  using Chooser = std::function<std::string(const std::string& request, const Choices& options,
                                            const std::vector<Json>& history, const CancelTokenPtr& token)>;
  using SurfaceBuilder = std::function<Surface(const Target& target)>;
  using RouteBuilder = std::function<Surface(const Target& target, const std::string& mode)>;

  Workspace(std::shared_ptr<ApplicationLauncher> launcher, Chooser chooser, SurfaceBuilder surface, RouteBuilder route,
            SessionPtr session);

  Surface route(const Target& target, const std::string& mode, std::int64_t generation,
                const CancelTokenPtr& token) override;
  // The chosen surface and, when another application was opened, its "application.open" row.
  std::pair<Surface, std::optional<Json>> start(const std::string& request, const Target& front, std::int64_t generation,
                                                const std::vector<Json>& history, const CancelTokenPtr& token,
                                                const LookFunction& look);
  std::pair<Surface, Json> switch_to(const std::string& request, const std::vector<Json>& history,
                                     const CancelTokenPtr& token) override;

 private:
  Choices catalogue() const;
  std::pair<Surface, Json> activation(const std::string& answer, const Choices& options, const CancelTokenPtr& token);
  Surface built(const Target& target) const;

  std::shared_ptr<ApplicationLauncher> launcher_;
  Chooser chooser_;
  SurfaceBuilder surface_;
  RouteBuilder route_;
  SessionPtr session_;
};

class NativeTaskRunner {
 public:
  NativeTaskRunner(std::shared_ptr<DesktopProvider> provider, SessionPtr session,
                   std::shared_ptr<ApplicationLauncher> launcher, std::shared_ptr<HostedSelector> selector,
                   std::shared_ptr<HostedProposals> proposals, HostedReview review, AdapterFactory command_adapter = {},
                   AdapterFactory browser_factory = {}, VisualFactory visual_factory = {},
                   Runner::Review review_action = {}, Runner::Emit on_progress = {});

  RunResult run(const std::string& request, const std::optional<Target>& front, std::int64_t generation,
                const CancelTokenPtr& token, const std::vector<Json>& initial = {});
  Surface surface(const Target& target);
  Surface route(const Target& target, const std::string& mode);
  Json refresh_source(const Json& source, const CancelTokenPtr& token);
  const std::shared_ptr<Workspace>& workspace() const { return workspace_; }

 private:
  std::shared_ptr<DesktopAdapter> desktop_adapter(std::int64_t generation) const;

  std::shared_ptr<DesktopProvider> provider_;
  SessionPtr session_;
  std::shared_ptr<HostedSelector> selector_;
  std::shared_ptr<HostedProposals> proposals_;
  HostedReview review_;
  AdapterFactory command_adapter_;
  AdapterFactory browser_factory_;
  VisualFactory visual_factory_;
  Runner::Review review_action_;
  Runner::Emit emit_;
  std::set<Target> fallback_;
  std::shared_ptr<Workspace> workspace_;
};

// The runtime of one request on the backend client (its own 45 s client is made here on the same
// session provider, transport and clock).
std::unique_ptr<NativeTaskRunner> hosted_runtime(std::shared_ptr<DesktopProvider> provider, SessionPtr session,
                                                 std::shared_ptr<ApplicationLauncher> launcher,
                                                 const service::backend::Backend& backend,
                                                 AdapterFactory command_adapter = {}, AdapterFactory browser_factory = {},
                                                 VisualFactory visual_factory = {}, Runner::Review review_action = {},
                                                 Runner::Emit on_progress = {});

}  // namespace vesk::assistant
