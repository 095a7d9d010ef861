#pragma once
// A stand-in Secret Service on the test world's session bus, for the two
// behaviours gnome-keyring cannot be made to show headless: a service that
// takes the name and then answers nothing, and a store that waits on an
// unlock prompt the user takes a while to answer. It speaks just enough of
// the freedesktop Secret Service interface for libsecret's store: OpenSession
// ("plain"), ReadAlias, Collection.CreateItem and Prompt.Prompt with its
// Completed signal. It runs on a connection and a thread of its own, so a test
// can block in a libsecret call meanwhile. Only for a world whose bus has no
// Secret Service of its own.
#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace quiltane::test {

// A prompt_time for an unlock prompt that the user does not answer: it stays
// open until answer_prompts().
inline constexpr std::chrono::milliseconds kPromptNeverAnswered = std::chrono::milliseconds::max();

struct FakeSecretServiceOptions {
  // Take the name and leave every call unanswered.
  bool silent = false;
  // How long the unlock prompt that each CreateItem asks for takes to complete.
  std::chrono::milliseconds prompt_time{0};
  // Leave the bus (close the connection, so the name goes) right after
  // showing a prompt, as a service that crashes while the user is asked.
  bool leave_at_prompt = false;
};

class FakeSecretService {
 public:
  explicit FakeSecretService(FakeSecretServiceOptions options);
  ~FakeSecretService();
  FakeSecretService(const FakeSecretService&) = delete;
  FakeSecretService& operator=(const FakeSecretService&) = delete;

  // Connects to the session bus and owns org.freedesktop.secrets.
  std::expected<void, std::string> start();

  // The user answers the prompts left open (kPromptNeverAnswered), and those
  // shown from now on at once.
  void answer_prompts();

  // Items created so far, and unlock prompts shown.
  int items_created() const;
  int prompts_shown() const;

  struct State;  // the service's side, on its own thread

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quiltane::test
