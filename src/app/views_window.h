#pragma once
// The real main window behind the Controller's window view, reached only through the operations the
// Controller calls. Built after the records it shows.

#include "app/views.h"
#include "app/views_flows.h"

namespace vesk::records {
struct Settings;
class History;
class Stats;
class AppMemory;
namespace usage {
class Usage;
}
using usage::Usage;
}  // namespace vesk::records
namespace vesk::text::vocabulary {
class Vocabulary;
}

namespace vesk::app {

WindowView* make_main_window(records::Settings& settings, records::History& history, records::Stats* stats,
                             records::Usage* usage, text::vocabulary::Vocabulary* vocabulary,
                             records::AppMemory* apps);

// The account card of a window made by `make_main_window` (parented to `owner`); null for any other view.
AccountView* make_account_view(WindowView* window, QObject* owner);

}  // namespace vesk::app
