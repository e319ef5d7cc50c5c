#pragma once
// The date texts of snapshots: the folder stamp "yyyy-MM-dd_HH-mm-ss" in local time and its
// strict inverse, the Turkish display form "d MMMM yyyy HH:mm", and the internet date-time of
// "snapshot.json" (written in UTC with "Z", read strictly to the second with a zone).
// Local time is the process's time zone (TZ) at the moment of the call.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kelto {

using SnapshotTime = std::chrono::system_clock::time_point;

namespace snapshotdate {

// Always 19 characters; fractions of a second are dropped.
std::string stamp(SnapshotTime date);
// The exact 19-character form of `stamp`, read in local time; nothing for any other text or an
// impossible date (month 13, 31 April, 25 o'clock).
std::optional<SnapshotTime> parseStamp(std::string_view text);
// "5 Mart 2025 14:07" in local time.
std::string turkish(SnapshotTime date);
// "2025-03-05T14:07:09Z".
std::string iso8601(SnapshotTime date);
// "YYYY-MM-DDTHH:MM:SS" followed by "Z" or "+HH:MM"/"-HH:MM"; no fractions, no other forms.
std::optional<SnapshotTime> parseISO8601(std::string_view text);

}  // namespace snapshotdate
}  // namespace kelto
