/*
 * Sends messages through a FakeShell as a window label, a page address and text, and compares the
 * whole reply. The fixture's handler counts in bodies_ the commands that got as far as their work,
 * which shows that a refused call ran nothing. A separate table checks origin_of, on which the
 * origin check rests. Answers to dialogs are queued before the call that consumes them, and the
 * last test builds its own shells because the test switch is part of the configuration.
 */
#include "shell/dispatch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/options.h"
#include "shell/fake/fake_shell.h"
#include "shell/permissions.h"

namespace vo::shell {
namespace {

TEST(shell_origin, origin_of_an_address) {
  const std::pair<const char*, const char*> cases[] = {
      {"vo-app://launcher/index.html", "vo-app://launcher"},
      {"VO-APP://Launcher/x", "vo-app://launcher"},
      {"vo-app://launcher", "vo-app://launcher"},
      {"vo-app://launcher?x=1", "vo-app://launcher"},
      {"vo-app://launcher:8080/x", "vo-app://launcher:8080"},
      {"vo-app://launcher.evil.example/x", "vo-app://launcher.evil.example"},
      {"vo-app://launcher@evil.example/x", "vo-app://evil.example"},
      {"velmo://example.org/oyna", "velmo://example.org"},
      {"about:blank", ""},
      {"data:text/html,<p>", ""},
      {"file:///etc/passwd", ""},
      {"vo-app:///index.html", ""},
      {"://launcher/x", ""},
      {"1x://launcher/x", ""},
      {"", ""},
  };
  for (const auto& [uri, origin] : cases) EXPECT_EQ(origin_of(uri), origin) << uri;
}

// A shell whose "main" has the commands and the dialogs, "tool" only the commands, and "game" no
// entry at all; the handler counts the bodies it runs.
class shell_dispatch : public ::testing::Test {
 protected:
  shell_dispatch() : shell_(make_config()) {
    shell_.set_command_handler([this](Invocation& inv) -> bool {
      if (inv.command == "echo") {
        ++bodies_;
        // Echoing the arguments makes the reply show exactly what reached the handler.
        inv.reply.resolve(inv.args.all_json());
        return true;
      }
      if (inv.command == "check") {
        auto repair = inv.args.boolean("repair");
        // The comma expression rejects and then returns true: the command is known, only its
        // argument is bad. It leaves before the count, so a bad argument shows zero bodies.
        if (!repair) return inv.reply.reject(repair.error()), true;
        ++bodies_;
        inv.reply.resolve(*repair ? "true" : "false");
        return true;
      }
      if (inv.command == "later") {
        ++bodies_;
        // This copy outlives the Invocation and keeps the call open after the handler returns.
        kept_ = inv.reply;  // answered by the test
        return true;
      }
      // Returns true without answering or keeping the Responder, so the call ends with
      // no_reply_text once the last copy is gone.
      if (inv.command == "forgets") {
        ++bodies_;
        return true;
      }
      // Thrown before any count, hence zero bodies in its row below.
      if (inv.command == "throws") throw std::runtime_error("boom");
      return false;
    });
    for (const char* label : {"main", "tool", "game"}) {
      WindowOptions o;
      o.label = label;
      o.url = std::string(label) == "game" ? "velmo://example.org/oyna" : kPage;
      EXPECT_TRUE(shell_.build_window(o).ok());
    }
  }

  static ShellConfig make_config() {
    ShellConfig c;
    // The first value admits application commands, the second lists the shell operations. They are
    // checked separately, so "tool" may call echo but not shell:ask.
    c.permissions.grant("main", {true, {std::string(kOpAsk), std::string(kOpPickFolder)}});
    c.permissions.grant("tool", {true, {}});
    return c;
  }

  static constexpr const char* kPage = "vo-app://launcher/index.html";
  FakeShell shell_;
  int bodies_ = 0;
  std::optional<Responder> kept_;
};

TEST_F(shell_dispatch, permission_and_origin_come_before_any_body) {
  struct Case {
    const char* window;
    const char* page;
    const char* cmd;
    const char* args;
    Reply reply;
    int bodies;
  };
  // Each row changes one thing about an accepted call. Letter case is ignored in the page's origin
  // but counts in a command name, so "Echo" is not found. An argument the command doesn't read,
  // such as "extra", is ignored, while a missing or wrongly typed one is rejected with its own
  // text.
  const Case cases[] = {
      {"main", kPage, "echo", R"({"a":[1,"x"]})", Reply::success(R"({"a":[1,"x"]})"), 1},
      {"main", "VO-APP://LAUNCHER/other.html", "echo", "{}", Reply::success("{}"), 1},
      {"game", "velmo://example.org/oyna", "echo", "{}",
       Reply::rejection(not_allowed_text("game", "echo")), 0},
      // Our own page in a window without a grant is refused all the same.
      {"game", kPage, "echo", "{}", Reply::rejection(not_allowed_text("game", "echo")), 0},
      {"nobody", kPage, "echo", "{}", Reply::rejection(not_allowed_text("nobody", "echo")), 0},
      {"main", "velmo://example.org/oyna", "echo", "{}",
       Reply::rejection(not_allowed_text("main", "echo")), 0},
      {"main", "vo-app://launcher.evil.example/", "echo", "{}",
       Reply::rejection(not_allowed_text("main", "echo")), 0},
      {"main", "vo-app://launcher@evil.example/", "echo", "{}",
       Reply::rejection(not_allowed_text("main", "echo")), 0},
      {"main", "about:blank", "echo", "{}", Reply::rejection(not_allowed_text("main", "echo")), 0},
      {"main", kPage, "Echo", "{}", Reply::rejection(not_found_text("Echo")), 0},
      {"main", kPage, "echo1", "{}", Reply::rejection(not_found_text("echo1")), 0},
      {"main", kPage, "check", "{}",
       Reply::rejection("invalid argument `repair` of command `check`: missing"), 0},
      {"main", kPage, "check", R"({"repair":null})",
       Reply::rejection("invalid argument `repair` of command `check`: not a boolean"), 0},
      {"main", kPage, "check", R"({"repair":true,"extra":1})", Reply::success("true"), 1},
      {"main", kPage, "check", "[true]",
       Reply::rejection("invalid arguments of command `check`: not a JSON object"), 0},
      {"main", kPage, "throws", "{}", Reply::rejection("boom"), 0},
      {"main", kPage, "forgets", "{}", Reply::rejection(no_reply_text("forgets")), 1},
      {"tool", kPage, "shell:ask", R"({"message":"m","title":"t"})",
       Reply::rejection(not_allowed_text("tool", "shell:ask")), 0},
      {"main", kPage, "shell:bogus", "{}",
       Reply::rejection(not_allowed_text("main", "shell:bogus")), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + c.page + " " + c.cmd + " " + c.args);
    // The rows share one fixture, so the count starts again for each.
    bodies_ = 0;
    std::optional<Reply> r = shell_.invoke(c.window, c.cmd, c.args, std::string(c.page));
    // An empty optional would mean the call is still waiting; every row here must be answered
    // before invoke returns.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.reply);
    EXPECT_EQ(bodies_, c.bodies);
  }
}

TEST_F(shell_dispatch, malformed_messages_are_rejected) {
  // Each text leaves the command name empty by a different route: the first two don't parse, the
  // third isn't an object, the fourth has no "cmd" and the last has a number there.
  for (const char* text : {"", "nonsense", "[]", R"({"args":{}})", R"({"cmd":5})"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(shell_.send("main", text), Reply::rejection("malformed command message"));
    // A window without a grant is told only that it may not.
    EXPECT_EQ(shell_.send("game", text, std::string(kPage)),
              Reply::rejection(not_allowed_text("game", "")));
  }
  EXPECT_EQ(bodies_, 0);
  // No "args" at all is an empty argument list.
  EXPECT_EQ(shell_.send("main", R"({"cmd":"echo"})"), Reply::success("{}"));
}

TEST_F(shell_dispatch, a_kept_responder_answers_later_exactly_once) {
  // Nothing has answered yet and kept_ still holds a Responder, so there is no reply to return.
  EXPECT_EQ(shell_.invoke("main", "later"), std::nullopt);
  ASSERT_TRUE(kept_.has_value());
  // The result tells whether this call was the one that answered: true for the first, false for
  // the attempt after it.
  EXPECT_TRUE(kept_->resolve("[1]"));
  EXPECT_FALSE(kept_->reject("twice"));
}

TEST_F(shell_dispatch, dialogs_answer_the_page) {
  shell_.queue_ask_answer(true);
  EXPECT_EQ(shell_.invoke("main", "shell:ask", R"({"message":"Delete?","title":"Velmo"})"),
            Reply::success("true"));
  // The one queued answer was used up above; with the queue empty the fake answers no.
  EXPECT_EQ(shell_.invoke("main", "shell:ask", R"({"message":"Again?","title":"Velmo"})"),
            Reply::success("false"));
  ASSERT_EQ(shell_.asked().size(), 2u);
  EXPECT_EQ(shell_.asked()[0].message, "Delete?");
  EXPECT_EQ(shell_.asked()[0].title, "Velmo");
  EXPECT_EQ(shell_.asked()[0].parent, "main");
  EXPECT_EQ(shell_.invoke("main", "shell:ask", R"({"message":"m"})"),
            Reply::rejection("invalid argument `title` of command `shell:ask`: missing"));

  // The quotes in the path check that it reaches the page as an escaped JSON string, and nullopt,
  // no folder chosen, that it becomes null.
  shell_.queue_folder_answer("/home/u/Games \"new\"");
  shell_.queue_folder_answer(std::nullopt);
  EXPECT_EQ(shell_.invoke("main", "shell:pick_folder", R"({"title":"Folder"})"),
            Reply::success(R"("/home/u/Games \"new\"")"));
  EXPECT_EQ(shell_.invoke("main", "shell:pick_folder", R"({"title":"Folder"})"),
            Reply::success("null"));
  EXPECT_EQ(shell_.folder_titles(), (std::vector<std::string>{"Folder", "Folder"}));
}

TEST_F(shell_dispatch, the_test_switch_answers_the_question_in_test_mode_only) {
  struct Case {
    const char* test;    // VO_TEST (null: unset)
    const char* answer;  // VO_TEST_ASK (null: unset)
    bool shown;          // the question is asked (and answered with `reply`)
    const char* reply;
  };
  // An empty VO_TEST still counts as set, and only the exact words "yes" and "no" are taken: "Yes"
  // lets the question through. In the two rows with VO_TEST unset, the queued answer is the
  // opposite of VO_TEST_ASK, so the reply reveals which of the two was used.
  const Case cases[] = {
      {"", "yes", false, "true"},  {"1", "no", false, "false"},     {"", "Yes", true, "true"},
      {"", nullptr, true, "true"}, {nullptr, "yes", true, "false"}, {nullptr, "no", true, "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.test ? c.test : "(unset)") + " " +
                 (c.answer ? c.answer : "(unset)"));
    // The shell is given the switch as start-up reads it from such an environment.
    ShellConfig config = make_config();
    // The lookup stands in for the environment, so the test changes no real variables; null means
    // unset.
    config.test_ask = read_options([&c](const char* name) -> const char* {
                        if (std::string_view(name) == "VO_TEST") return c.test;
                        if (std::string_view(name) == "VO_TEST_ASK") return c.answer;
                        return nullptr;
                      }).test_ask;
    FakeShell shell(config);
    WindowOptions main;
    main.label = "main";
    main.url = kPage;
    ASSERT_TRUE(shell.build_window(main).ok());
    const std::size_t asked = shell.asked().size();
    if (c.shown) shell.queue_ask_answer(std::string(c.reply) == "true");
    EXPECT_EQ(shell.invoke("main", "shell:ask", R"({"message":"Delete?","title":"Velmo Online"})"),
              Reply::success(c.reply));
    // The reply alone can't settle the "1", "no" row, since an empty queue also answers false; the
    // unchanged count shows that the question was never asked.
    EXPECT_EQ(shell.asked().size() - asked, c.shown ? 1u : 0u);
  }
}

}  // namespace
}  // namespace vo::shell
