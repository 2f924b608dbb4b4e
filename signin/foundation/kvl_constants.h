#pragma once

// Texts shared by every source file of the sign-in library.

namespace talvo::kvl::internal {

inline constexpr char kDot[] = ".";  // separators inside device identifiers
inline constexpr char kDash[] = "-";
inline constexpr char kSpace[] = " ";
// Turns a keychain item's account name into the name of its attribute item.
inline constexpr char kAttributesSuffix[] = "{|}ATTRIBUTES";
inline constexpr char kFieldSeparator[] = "{|}";
inline constexpr char kTripleColon[] = ":::";
inline constexpr char kQueryStart[] = "?";
inline constexpr char kEmptyJsonObject[] = "{}";
inline constexpr char kOpenBracket[] = "(";
inline constexpr char kCloseBracket[] = ")";

// The library states.
inline constexpr char kWorkflowState[] = "WORKFLOW_STATE";
inline constexpr char kInitState[] = "INIT_STATE";
inline constexpr char kShutdownState[] = "SHUTDOWN_STATE";

// Request kinds of the single-sign-on handler and beside it.
inline constexpr char kSignIn[] = "SIGNIN";
inline constexpr char kSignOut[] = "SIGNOUT";
inline constexpr char kPrefetch[] = "PREFETCH";
inline constexpr char kProfileRefresh[] = "PROFILE_REFRESH";

inline constexpr char kTalvo[] = "Talvo";  // the maker's folder name
inline constexpr char kKvl[] = "KVL";      // the library's short name

}  // namespace talvo::kvl::internal
