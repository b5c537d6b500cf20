/*
 * Carries one request from the choice of a window to the end of its task loop.
 * NativeTaskRunner::run asks the Workspace for a Surface, which holds the target, observer,
 * executor and candidate planner. The Workspace gets an application id from the chooser and calls
 * back into the runner's surface and route to build that Surface, so the two objects depend on
 * each other. The session they share supplies the generation number that ties adapters and grants
 * to the current request. Failures travel as short AssistantError codes, which run turns into a
 * status and a reason.
 */
#include "assistant/runtime.h"

#include "assistant/source_context.h"

#include <cmath>

namespace vesk::assistant {
namespace {

AssistantError fail(const char* code) { return AssistantError(QString::fromLatin1(code)); }

void check(const CancelTokenPtr& token) {
  if (token) token->check();
}

// An explicit foreground fact decides. Only when it is null does a page object stand in for it, so
// a look with a null foreground and a page counts as in front, while foreground false does not,
// page or no page.
bool in_front(const Observation& look) {
  const Json& foreground = look.facts().at("foreground");
  if (!foreground.is_null()) return foreground == true;
  return look.facts().at("page").is_object();
}

// Anything that is not a string reads as empty text, so a null process or title does not throw
// while a label is put together.
std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

}  // namespace

Workspace::Workspace(std::shared_ptr<ApplicationLauncher> launcher, Chooser chooser, SurfaceBuilder surface,
                     RouteBuilder route, SessionPtr session)
    : launcher_(std::move(launcher)),
      chooser_(std::move(chooser)),
      surface_(std::move(surface)),
      route_(std::move(route)),
      session_(std::move(session)) {}

// The builder is a callback, so its result is checked before use: all three parts must be set and
// the window must be the one asked for.
Surface Workspace::built(const Target& target) const {
  Surface s = surface_(target);
  if (!s.observer || !s.executor || !s.candidates || !(s.target.window() == target.window())) throw fail("invalid_surface");
  return s;
}

// Changes how a window is observed and driven without changing the window. The new surface takes
// one look, which must report the same window and the expected generation, otherwise the surface
// is dropped. Accessibility mode also demands a foreground fact that is exactly true, which is
// stricter than in_front: null fails here even with a page.
Surface Workspace::route(const Target& target, const std::string& mode, std::int64_t generation,
                         const CancelTokenPtr& token) {
  check(token);
  // The mode is tested before the builder runs, so an unknown mode has no side effects there.
  if (!route_ || (mode != "visual" && mode != "structured" && mode != "accessibility")) throw fail("route_unavailable");
  Surface s = route_(target, mode);
  if (!s.observer || !s.executor || !s.candidates || !(s.target.window() == target.window())) throw fail("invalid_surface");
  const Observation look = s.observer->observe(target, token);
  // The look can take time, so a cancellation that arrived meanwhile is honoured before the result
  // is judged.
  check(token);
  if (!(look.target().window() == target.window()) || look.generation() != generation ||
      (mode == "accessibility" && look.facts().at("foreground") != true))
    throw fail("route_binding_changed");
  return s;
}

Choices Workspace::catalogue() const {
  Choices options;
  for (const auto& [id, name] : launcher_->choices()) options.emplace_back(id, name.toStdString());
  return options;
}

// Offers the front window as one more option beside the catalogue. Keeping it returns a surface
// and no row; choosing an application returns its surface and an "application.open" row that run
// adds to the history.
std::pair<Surface, std::optional<Json>> Workspace::start(const std::string& request, const Target& front,
                                                         std::int64_t generation, const std::vector<Json>& history,
                                                         const CancelTokenPtr& token, const LookFunction& look) {
  check(token);
  const Observation seen = look(front, token);
  check(token);
  // The front window must still be the same one, in this generation and in the foreground, before
  // its process and title are put in front of the model.
  if (!(seen.target().window() == front.window()) || seen.generation() != generation ||
      seen.facts().at("foreground") != true)
    throw fail("surface_not_foreground");
  Choices options = catalogue();
  // The reserved id must belong to the front window alone. If a catalogue entry used it too, the
  // answer could not tell the two apart.
  for (const auto& [id, text] : options)
    if (id == CURRENT_APPLICATION_ID) throw fail("application_option_collision");
  const Json& window = seen.facts().at("window");
  // Process and title are joined with a space and then trimmed, so process "editor.exe" with a
  // null title gives "editor.exe" without a trailing space. A window fact that is not an object
  // gives an empty label.
  const std::string label =
      cut_text(QString::fromStdString(text_of(window.is_object() ? window.value("process", Json()) : Json()) + " " +
                                      text_of(window.is_object() ? window.value("title", Json()) : Json()))
                   .trimmed()
                   .toStdString(),
               OPTION_LABEL_LIMIT);
  options.emplace_back(CURRENT_APPLICATION_ID,
                       "Current foreground application: " + label +
                           ". Keep this window for contextual requests about its content; do not type "
                           "application-opening commands here.");
  const std::string answer = chooser_(request, options, history, token);
  check(token);
  // Nothing was opened, so there is no row to report.
  if (answer == CURRENT_APPLICATION_ID) return {built(front), std::nullopt};
  auto [surface, row] = activation(answer, options, token);
  return {std::move(surface), std::move(row)};
}

// Does not offer the current window, and activation refuses its id as well, so a normal return
// means that a catalogued application was activated and seen in front.
std::pair<Surface, Json> Workspace::switch_to(const std::string& request, const std::vector<Json>& history,
                                              const CancelTokenPtr& token) {
  check(token);
  const Choices options = catalogue();
  const std::string answer = chooser_(request, options, history, token);
  check(token);
  return activation(answer, options, token);
}

// Turns an answer into a working surface in a fixed order: match the id, activate the application,
// build the surface for the window that activation returned, then look at it. The row is made last
// because it claims "verified".
std::pair<Surface, Json> Workspace::activation(const std::string& answer, const Choices& options,
                                               const CancelTokenPtr& token) {
  // This code is the one that run reports as "awaiting_user" instead of "blocked".
  if (answer == "ask") throw fail("application_needs_information");
  const auto chosen = std::find_if(options.begin(), options.end(), [&](const auto& o) { return o.first == answer; });
  if (chosen == options.end() || answer == CURRENT_APPLICATION_ID) throw fail("unknown_application");
  const Target target = launcher_->activate(answer, token);
  check(token);
  Surface surface = built(target);
  std::optional<Observation> look;
  try {
    look = surface.observer->observe(target, token);
  } catch (const AssistantError& e) {
    // Only the codes in CAPABILITY_UNAVAILABLE lead to the UI Automation fallback; other failures
    // go on to the caller. With the runner's route builder, the fallback also marks the window, so
    // later surfaces for it skip the browser and command adapters.
    if (!CAPABILITY_UNAVAILABLE.count(e.code().toStdString())) throw;
    surface = route(target, "accessibility", session_->generation(), token);
    look = surface.observer->observe(target, token);
  }
  check(token);
  if (!(look->target().window() == target.window()) || !in_front(*look)) throw fail("surface_not_foreground");
  Json row{{"tool", "application.open"},
           {"status", "verified"},
           {"application_id", answer},
           {"application_name", chosen->second},
           {"target", target.window().to_json()}};
  return {std::move(surface), std::move(row)};
}

NativeTaskRunner::NativeTaskRunner(std::shared_ptr<DesktopProvider> provider, SessionPtr session,
                                   std::shared_ptr<ApplicationLauncher> launcher,
                                   std::shared_ptr<HostedSelector> selector, std::shared_ptr<HostedProposals> proposals,
                                   HostedReview review, AdapterFactory command_adapter, AdapterFactory browser_factory,
                                   VisualFactory visual_factory, Runner::Review review_action, Runner::Emit on_progress)
    : provider_(std::move(provider)),
      session_(std::move(session)),
      selector_(std::move(selector)),
      proposals_(std::move(proposals)),
      review_(std::move(review)),
      command_adapter_(std::move(command_adapter)),
      browser_factory_(std::move(browser_factory)),
      visual_factory_(std::move(visual_factory)),
      review_action_(std::move(review_action)),
      emit_(std::move(on_progress)) {
  // The lambda holds its own reference to the selector and does not need the runner.
  auto chooser = [selector = selector_](const std::string& request, const Choices& options,
                                        const std::vector<Json>& history, const CancelTokenPtr& token) {
    return selector->choose_application(request, options, history, token);
  };
  // Both builders capture this runner by bare pointer. A workspace taken through workspace() must
  // therefore not be used once the runner is gone, and a copied runner would share a workspace
  // that still calls the first one.
  workspace_ = std::make_shared<Workspace>(
      std::move(launcher), chooser, [this](const Target& t) { return surface(t); },
      [this](const Target& t, const std::string& mode) { return route(t, mode); }, session_);
}

std::shared_ptr<DesktopAdapter> NativeTaskRunner::desktop_adapter(std::int64_t generation) const {
  return std::make_shared<DesktopAdapter>(provider_, generation, session_->clock());
}

// Picks the adapter in order of preference: browser, command adapter, then UI Automation. A
// factory declines by returning no value, which passes the window on to the next. A window in
// fallback_ skips both factories and goes straight to UI Automation.
Surface NativeTaskRunner::surface(const Target& target) {
  const std::int64_t generation = session_->generation();
  const bool fallen_back = fallback_.count(target.window()) > 0;
  std::optional<BoundAdapter> bound;
  if (!fallen_back && browser_factory_) {
    bound = browser_factory_(target, generation);
    // A browser binding for another window or generation would act outside this request, so it
    // fails here instead of falling through to the next adapter.
    if (bound && (!(bound->target.window() == target.window()) || bound->generation != generation))
      throw fail("browser_surface_binding");
  }
  if (!bound && !fallen_back && command_adapter_) bound = command_adapter_(target, generation);
  auto registry = std::make_shared<ToolRegistry>();
  ToolAdapterPtr adapter;
  std::vector<std::string> tools;
  if (bound) {
    bound->register_tools(*registry);
    adapter = bound->adapter;
    tools = bound->tools;
  } else {
    auto desktop = desktop_adapter(generation);
    desktop->register_tools(*registry, desktop);
    adapter = desktop;
    tools = DESKTOP_TOOLS;
  }
  // The executor and the planner share one registry, so candidates are planned from the same tools
  // that the executor runs. The observation store and the policy are new for each call, so grants
  // made on an earlier surface do not carry over.
  auto executor = std::make_shared<Executor>(session_, registry, std::make_shared<ObservationStore>(),
                                             std::make_shared<Policy>());
  // The grant covers this generation, this window and these two kinds of action only.
  executor->policy()->grant(generation, target.window(), {"edit", "navigate"});
  auto planner = std::make_shared<CandidatePlanner>(registry, tools, proposals_);
  return Surface{target.window(), adapter, executor, planner};
}

Surface NativeTaskRunner::route(const Target& target, const std::string& mode) {
  if (mode == "accessibility") {
    // The mark must be set before surface is called, because surface reads it to skip the other
    // adapters. It is not removed again, so it lasts as long as this runner, and a later
    // "structured" route to the window also gives UI Automation.
    fallback_.insert(target.window());
    return surface(target);
  }
  if (mode == "structured") return surface(target);
  if (mode == "visual" && visual_factory_) return visual_factory_(target, session_);
  throw fail("route_unavailable");
}

// Reads a source again for the goal verifier. The target is rebuilt from the fields stored in the
// source. A source with spreadsheet facts goes to the command adapter's own refresh when it has
// one; otherwise a new look is taken and converted. The browser factory is not asked here.
Json NativeTaskRunner::refresh_source(const Json& source, const CancelTokenPtr& token) {
  const Json& t = source.value("target", Json::object());
  const Target target(t.value("hwnd", Json()), t.value("pid", Json()), t.value("process_started", Json()));
  const std::int64_t generation = session_->generation();
  std::optional<BoundAdapter> bound = command_adapter_ ? command_adapter_(target, generation) : std::nullopt;
  if (bound && source.contains("spreadsheet") && bound->refresh_source) return bound->refresh_source(source, token);
  const ToolAdapterPtr adapter = bound ? bound->adapter : desktop_adapter(generation);
  Json fresh = native_source(adapter->observe(target, token));
  // The facts were read just now, so they are marked as current.
  fresh["historical"] = false;
  return fresh;
}

// Chooses the surface, then runs the loop on it. The history starts with the caller's rows,
// followed by the row of an opened application, so the loop sees that step as already done.
// Cancelled, BackendError and AssistantError become results; other exceptions leave this method.
RunResult NativeTaskRunner::run(const std::string& request, const std::optional<Target>& front,
                                std::int64_t generation, const CancelTokenPtr& token, const std::vector<Json>& initial) {
  const double started = session_->clock()->monotonic();
  const auto outside = [](std::string status, std::string reason) {
    RunResult r;
    r.status = std::move(status);
    r.reason = std::move(reason);
    return r;
  };
  try {
    check(token);
    std::vector<Json> history = initial;
    std::optional<Surface> chosen;
    if (front) {
      auto look = [this, generation](const Target& t, const CancelTokenPtr& tok) {
        // The first look at the front window goes through UI Automation, whichever adapter the
        // window is given afterwards.
        return desktop_adapter(generation)->observe(t, tok);
      };
      auto [surface, row] = workspace_->start(request, *front, generation, history, token, look);
      if (row) history.push_back(*row);
      chosen = std::move(surface);
    } else {
      auto [surface, row] = workspace_->switch_to(request, history, token);
      history.push_back(row);
      chosen = std::move(surface);
    }
    auto verifier = std::make_shared<GoalVerifier>(
        review_, [this](const Json& source, const CancelTokenPtr& tok) { return refresh_source(source, tok); });
    Runner runner(session_, *chosen, selector_, verifier, workspace_, emit_, review_action_);
    // The loop gets the chosen surface's target, not front, because start may have moved to
    // another application.
    RunResult result = runner.run(request, chosen->target, generation, token, history);
    // Rounds to four decimals: 1.23456 seconds becomes 12345.6, then 12346, then 1.2346. The time
    // includes choosing and opening the application.
    result.seconds = std::round((session_->clock()->monotonic() - started) * 10000.0) / 10000.0;
    return result;
  } catch (const Cancelled&) {
    return outside("cancelled", "cancelled");
  } catch (const BackendError& e) {
    return outside("blocked", backend_reason(e.code()));
  } catch (const AssistantError& e) {
    const std::string code = e.code().toStdString();
    // A question to the user is not a failure, so it gets its own status. Another code, such as
    // "surface_not_foreground", gives "blocked" with the code as the reason.
    return outside(code == "application_needs_information" ? "awaiting_user" : "blocked", code);
  }
}

std::unique_ptr<NativeTaskRunner> hosted_runtime(std::shared_ptr<DesktopProvider> provider, SessionPtr session,
                                                 std::shared_ptr<ApplicationLauncher> launcher,
                                                 const service::backend::Backend& backend, AdapterFactory command_adapter,
                                                 AdapterFactory browser_factory, VisualFactory visual_factory,
                                                 Runner::Review review_action, Runner::Emit on_progress) {
  const BackendClient client = backend.with_timeout(HOSTED_TIMEOUT);
  // Switching is offered in every hosted run, screen routes only when a visual factory exists to
  // serve them. The factory is tested here because the next statement moves it away.
  auto selector = std::make_shared<HostedSelector>(client, true, static_cast<bool>(visual_factory));
  return std::make_unique<NativeTaskRunner>(std::move(provider), std::move(session), std::move(launcher), selector,
                                            std::make_shared<HostedProposals>(client), HostedReview(client),
                                            std::move(command_adapter), std::move(browser_factory),
                                            std::move(visual_factory), std::move(review_action), std::move(on_progress));
}

}  // namespace vesk::assistant
