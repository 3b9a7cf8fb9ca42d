/*
 * Checks how the server answers service control codes and how it ends: the code table first, then
 * the word and exit code of every reason, then real process exits. The exits run as death tests,
 * in a child process, and the child leaves its reason in the file "saida", which the parent reads
 * afterwards from the fixture's directory.
 */
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../logger/data_dir_fixture.h"
#include "system/exit.h"
#include "system/service.h"

namespace fs = std::filesystem;
using namespace local_server;

TEST(ServiceControl, AnswerTable) {
  struct Case {
    unsigned control;
    bool stops;
    unsigned result;
  } cases[] = {
      {1, true, 0},       // STOP
      {5, true, 0},       // SHUTDOWN
      {4, false, 0},      // INTERROGATE
      {2, false, 120},    // PAUSE
      {3, false, 120},    // CONTINUE
      {6, false, 120},    // PARAMCHANGE
      {0, false, 120},
      {15, false, 120},   // PRESHUTDOWN
      {128, false, 120},  // user-defined
      {0xffffffffu, false, 120},
  };
  for (const Case& c : cases) {
    ControlAnswer a = service_control_answer(c.control);
    EXPECT_EQ(a.start_stop_thread, c.stops) << c.control;
    EXPECT_EQ(a.result, c.result) << c.control;
  }
  // The handler answers without starting anything for a code that does not stop.
  EXPECT_EQ(service_control_handler(kControlInterrogate), 0u);
  // Called in the test process itself, so a code wrongly taken as a stop would end the whole test
  // run.
  EXPECT_EQ(service_control_handler(2), 120u);
}

TEST(ExitReasons, WordsAndCodes) {
  struct Case {
    ExitReason reason;
    std::string word;
    int code;
  } cases[] = {
      {ExitReason::Atualizacao, "atualizacao", 0},
      {ExitReason::Pedido, "pedido", 0},
      {ExitReason::Desligado, "desligado", 0},
      {ExitReason::Falha, "falha", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exit_reason_word(c.reason), c.word);
    EXPECT_EQ(exit_reason_code(c.reason), c.code);
  }
}

class ExitTest : public local_server::testing::TempDataDir {
 protected:
  // A file that was not written reads as empty, so it shows up as a mismatch with the expected
  // word.
  std::string saida() { return local_server::testing::read_file(dir_ / "saida"); }
};

// The second exit finds the first one's file in place and must replace its word, not add to it.
TEST_F(ExitTest, ExitWithReasonWritesTheWordAndExitsWithItsCode) {
  EXPECT_EXIT(exit_with_reason(ExitReason::Falha), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(saida(), "falha");
  EXPECT_EXIT(exit_with_reason(ExitReason::Pedido), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(saida(), "pedido");
}

// The loop keeps the child alive after the handler returns, so the exit has to come from the stop
// that the handler set going. Were the block to end by itself, the death test would fail.
TEST_F(ExitTest, StopControlEndsTheProcessWithDesligado) {
  EXPECT_EXIT(
      {
        service_control_handler(kControlShutdown);
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(saida(), "desligado");
}
