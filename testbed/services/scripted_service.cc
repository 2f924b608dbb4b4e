/*
 * Keeps a queue of scripted answers per path and lays the next fitting one over a service's normal
 * reply. Answer takes an entry through NextScripted and hands it to Apply; the mutex guards the
 * queues, as tests add scripts while requests are served.
 */
#include "testbed/services/scripted_service.h"

#include <strings.h>

namespace testbed {

void ScriptedService::Script(const std::string& path, ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  scripts_[path].push_back(std::move(answer));
}

void ScriptedService::ClearScripts() {
  std::lock_guard lock(mutex_);
  scripts_.clear();
}

std::optional<ScriptedAnswer> ScriptedService::NextScripted(const std::string& path,
                                                            const std::string& grant_type) {
  std::lock_guard lock(mutex_);
  auto found = scripts_.find(path);
  if (found == scripts_.end())
    return std::nullopt;
  auto& queue = found->second;
  // The first entry that fits the grant type is used; those passed over stay queued for later
  // requests.
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    if (!it->grant_type.empty() && it->grant_type != grant_type)
      continue;
    // Copied first, because erase destroys the entry.
    ScriptedAnswer answer = *it;
    // An entry with times 0 is neither erased nor counted down, so it hides later entries for the
    // same requests until ClearScripts.
    if (it->times == 1)
      queue.erase(it);
    else if (it->times > 1)
      --it->times;
    return answer;
  }
  return std::nullopt;
}

Reply ScriptedService::Answer(const std::string& path, const std::function<Reply()>& normal,
                              const std::string& grant_type) {
  const std::optional<ScriptedAnswer> scripted = NextScripted(path, grant_type);
  // `normal` is not called here, which is why a replaced request leaves the service's state alone.
  if (scripted && scripted->status)
    return Apply(Reply{}, scripted);
  return Apply(normal(), scripted);
}

Reply ScriptedService::Apply(Reply normal, const std::optional<ScriptedAnswer>& scripted) {
  if (!scripted)
    return normal;
  if (scripted->status) {
    normal.status = *scripted->status;
    normal.body = Body::Text(scripted->body);
    normal.content_type = scripted->content_type;
  }
  for (const Header& scriptedHeader : scripted->headers) {
    const std::string& name = scriptedHeader.first;
    // Erases from the service's headers before any scripted one is added, so two scripted headers
    // of one name are both sent.
    std::erase_if(normal.headers,
                  [&](const Header& h) { return strcasecmp(h.first.c_str(), name.c_str()) == 0; });
  }
  normal.headers.insert(normal.headers.end(), scripted->headers.begin(), scripted->headers.end());
  normal.faults = scripted->faults;
  return normal;
}

}  // namespace testbed
