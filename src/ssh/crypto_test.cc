#include "ssh/crypto.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

namespace {

std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Should libgcrypt still give up on an input, the operator reads why in our
// words on the console, not nothing. The key (x = 2) is handed to it
// directly here, past the checks that keep it away in the program.
TEST(Crypto, LibraryAbortIsExplainedOnTheConsole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    cryptoInit();
    std::string q = unhex("3126711e11ef574692935381d2cd2bbab5dd113c4010f91fd7c4dd7b12bf431a");
    std::string sig(64, '\x11');
    gcry_sexp_t pub = nullptr, dat = nullptr, sg = nullptr;
    gcry_sexp_build(&pub, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))", 32, q.data());
    gcry_sexp_build(&dat, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))", 5, "hello");
    gcry_sexp_build(&sg, nullptr, "(sig-val(eddsa(r %b)(s %b)))", 32, sig.data(), 32, sig.data() + 32);
    gcry_pk_verify(sg, dat, pub);
    _exit(0);  // this libgcrypt no longer aborts here
  }
  close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) GTEST_SKIP() << "libgcrypt does not abort on this key";
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_EQ(out, "\n[Error] 加密库内部错误，程序终止: mulm_25519: different sizes\n");
}

}  // namespace
#endif
