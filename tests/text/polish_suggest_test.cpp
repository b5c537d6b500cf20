// The style suggestion: mail and chat programs by name, web mail and web chat by the browser's
// title segments, and everything else without a suggestion.
#include "text/polish_suggest.h"

#include <gtest/gtest.h>

namespace ps = vesk::text::polish_suggest;

namespace {

TEST(PolishSuggest, ProgramsAndBrowserTitles) {
  struct Case {
    const char* process;
    const char* title;
    std::optional<QString> style;
  };
  const std::vector<Case> cases = {
      {"OUTLOOK.EXE", "Gossip | Slack", QString("formal")},  // the title counts only in a browser
      {"Thunderbird.exe", "", QString("formal")},
      {"Telegram.exe", "", QString("friendly")},
      {"MS-Teams.exe", "Inbox - Gmail", QString("friendly")},
      {"notepad.exe", "Mail - Team - Work", std::nullopt},    // a mail title outside a browser
      {"", "Inbox - Gmail", std::nullopt},
      {"chrome.exe", "(2) Inbox \u2014 Gmail", QString("formal")},  // the counter goes, "gmail" is a segment
      {"Chrome.EXE", "Mail - Team - Work", QString("formal")},      // first segment "mail"
      {"chrome.exe", "Team - Mail - Work", std::nullopt},
      {"firefox.exe", "Inbox - you@outlook.com - Outlook.com", QString("formal")},
      {"msedge.exe", "general | Slack", QString("friendly")},
      {"msedge.exe", "Chat | Microsoft Teams", QString("friendly")},
      {"msedge.exe", "(5) WhatsApp", QString("friendly")},
      {"brave.exe", "(12)   WhatsApp - Brave", QString("friendly")},
      {"vivaldi.exe", "Slack - Gmail", QString("formal")},            // mail beats chat
      {"opera.exe", "Gmail tips - Blog", std::nullopt},             // "gmail tips" is not a segment
      {"opera.exe", "Inbox \u2013 Gmail", std::nullopt},            // an en dash separates nothing
      {"arc.exe", "Inbox -Gmail", std::nullopt},                    // nor a dash without spaces
      {"arc.exe", "Inbox\u00a0|\u00a0Gmail", QString("formal")},    // any white space on both sides
      {"chrome.exe", "\u200bSlack\u200b", QString("friendly")},     // zero-width spaces removed
      {"chrome.exe", "", std::nullopt},
      {"chrome.exe", "   ", std::nullopt},
      {"winword.exe", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.process) + " / " + c.title);
    EXPECT_EQ(ps::suggested_style(QString::fromUtf8(c.process), QString::fromUtf8(c.title)), c.style);
  }
  EXPECT_EQ(ps::title_segments(QString::fromUtf8(" (3) Inbox (2) \u2014 Gmail | | x ")),
            (QStringList{"inbox (2)", "gmail", "| x"}));  // separators do not overlap
}

}  // namespace
