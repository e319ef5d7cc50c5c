#pragma once
// The paged introduction to seamless mode: its stored state in the runner's user defaults, the
// pager of its window, and the scheduler that opens it by itself at most three times in all,
// once per run, after the session has been quiet for a while.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class UserDefaults;

namespace davoz {

namespace CoherenceIntro {

inline constexpr const char* suite = "com.kelto.pivla";
inline constexpr const char* dismissedKey = "dontShowAgain.coherenceIntro";
inline constexpr const char* shownCountKey = "dontShowAgain.coherenceIntro.shownCount";
inline constexpr int64_t maxAutoShows = 3;
inline constexpr double defaultSettle = 1.5;

struct Stored {
  bool dismissed = false;
  int64_t shownCount = 0;

  Stored() = default;
  Stored(bool dismissed, int64_t shownCount)
      : dismissed(dismissed), shownCount(shownCount < 0 ? 0 : shownCount) {}
  bool eligible() const { return !dismissed && shownCount < maxAutoShows; }

  static Stored load(const UserDefaults& from);
  void save(UserDefaults& to) const;
  bool operator==(const Stored&) const = default;
};

enum class Page { windows = 0, integration = 1, windowMode = 2, startup = 3 };
// The page of a raw value, none outside 0...3. Engine interface: the runner pages by index.
std::optional<Page> pageFromRaw(int64_t raw);
enum class Close { done, windowMode };

// True when either key held a value; both are removed in every case.
bool reset(UserDefaults& in);
Stored stored(const Stored& afterClosing, bool dontShowAgain);

}  // namespace CoherenceIntro

class CoherenceIntroPager {
 public:
  // `pages` must not be empty; the index is clamped into it.
  CoherenceIntroPager(std::vector<CoherenceIntro::Page> pages, int64_t index);

  const std::vector<CoherenceIntro::Page>& pages() const { return pages_; }
  int64_t index() const { return index_; }
  CoherenceIntro::Page page() const { return pages_[size_t(index_)]; }
  bool isFirst() const { return index_ == 0; }
  bool isLast() const { return index_ == int64_t(pages_.size()) - 1; }
  std::string primaryTitle() const;
  std::string positionText() const;
  bool next();
  bool back();
  void go(int64_t to);

 private:
  std::vector<CoherenceIntro::Page> pages_;
  int64_t index_ = 0;
};

class CoherenceIntroScheduler {
 public:
  struct Conditions {
    bool established = false;
    bool appActive = false;
    bool fullscreen = false;
    bool busy = false;
    bool quiet() const { return established && appActive && !fullscreen && !busy; }
  };

  CoherenceIntroScheduler(CoherenceIntro::Stored stored, double settle);

  double settle() const { return settle_; }
  const CoherenceIntro::Stored& stored() const { return stored_; }
  bool shownThisSession() const { return shownThisSession_; }
  std::optional<double> quietSince() const { return quietSince_; }
  bool waiting() const;

  bool update(const Conditions& conditions, double now);
  std::optional<double> remaining(double now) const;
  void shownManually();
  void closed(bool dontShowAgain);
  void reset(const CoherenceIntro::Stored& to);

 private:
  double settle_;
  CoherenceIntro::Stored stored_;
  bool shownThisSession_ = false;
  std::optional<double> quietSince_;
};

}  // namespace davoz
