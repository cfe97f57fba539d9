// The script framework driven in rounds, for benchmarks: each round evaluates
// a source on the script thread and waits until the host is quiet, then
// answers the last line the script printed (its report).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/dispatch.h"
#include "platform/script/framework.h"

namespace vk::bench {

class ScriptRounds {
 public:
  // `scheduler` (a manual virtual clock) must outlive this object; queues of
  // the modules should run on it, so that quiet means their work is done
  // too. `prelude` is evaluated once, before any round.
  ScriptRounds(Scheduler& scheduler, std::vector<script::ModuleDefinition> modules,
               const std::string& prelude)
      : scheduler_(scheduler), main_(scheduler, "main", true) {
    script::FrameworkOptions o;
    o.scheduler = &scheduler_;
    o.main_thread = &main_;
    o.modules = std::move(modules);
    // The rows measure the bridge as a real-time run uses it.
    o.dispatch_policy = script::MeasuredDispatchPolicy();
    o.console = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      last_line_ = line;
    };
    framework_ = std::make_unique<script::Framework>(std::move(o));
    framework_->Evaluate(prelude, "prelude.js");
    scheduler_.RunUntilIdle();
  }
  ~ScriptRounds() { framework_.reset(); }
  ScriptRounds(const ScriptRounds&) = delete;
  ScriptRounds& operator=(const ScriptRounds&) = delete;

  std::string Round(const std::string& source) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      last_line_.clear();
    }
    framework_->Evaluate(source, "round.js");
    scheduler_.RunUntilIdle();
    std::lock_guard<std::mutex> lock(mu_);
    return last_line_;
  }

 private:
  Scheduler& scheduler_;
  RunLoop main_;
  std::unique_ptr<script::Framework> framework_;
  std::mutex mu_;
  std::string last_line_;
};

}  // namespace vk::bench
