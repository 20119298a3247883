#pragma once

// Keys of the installer path's state in the configuration file.
namespace Brelo {

inline constexpr char updateAvailableC[] = "Updater/updateAvailable";
inline constexpr char updateTargetVersionC[] = "Updater/updateTargetVersion";
inline constexpr char autoUpdateAttemptedC[] = "Updater/autoUpdateAttempted";
inline constexpr char autoUpdateFailedVersionC[] = "Updater/autoUpdateFailedVersion";
inline constexpr char seenVersionC[] = "Updater/seenVersion";

}
