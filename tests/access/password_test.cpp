/*
 * Exercises password hashing at two levels: the functions that make, examine and verify Argon2id
 * hashes, and the command that reads a password line and prints its hash. The command is first
 * called in-process with a pipe as its input and memory streams for its output and errors, then
 * once as a subcommand of the real binary. Hashes are made at the cheapest cost except in that
 * last run, which shows the default cost.
 */
#include "access/access.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "access/fixtures.hpp"

namespace tarnvale::access {
namespace {

TEST(PasswordHash, VerifiesWhatItWasMadeFrom) {
    const auto hash = hash_password("correct horse", test::cheap);
    // The cost is written into the hash itself, which is why verify_password needs no cost
    // argument.
    EXPECT_TRUE(hash.starts_with("$argon2id$v=19$m=8,t=1,p=1$")) << hash;
    EXPECT_EQ(hash_problem(hash), std::nullopt);
    EXPECT_TRUE(verify_password("correct horse", hash));
    EXPECT_FALSE(verify_password("correct horsE", hash));
    EXPECT_FALSE(verify_password("", hash));
    // A fresh salt each time.
    EXPECT_NE(hash_password("correct horse", test::cheap), hash);
}

TEST(PasswordHash, VerifiesHashesOfOtherTools) {
    const std::string hash(test::correct_horse_hash);
    EXPECT_TRUE(verify_password("correct horse", hash));
    EXPECT_FALSE(verify_password("correct horse ", hash));
    // The explicit length 14 keeps the trailing zero byte, which a plain literal would lose. A
    // password is compared over its full length, so it must not match the 13 characters in front
    // of that byte.
    EXPECT_FALSE(verify_password(std::string("correct horse\0", 14), hash));
}

TEST(PasswordHash, NamesWhatIsWrongWithAHash) {
    // The reference hash's parts, one of them changed a row.
    const std::string head = "$argon2id$v=19$", cost = "m=8,t=1,p=1", salt = "c2FsdHNhbHRzYWx0",
                      output = "4Smw+8uJE9vkMuQHTI8JCch07funn1w88/v1CwyXAOw";
    // Joins the parts with "$" but adds none between the first two, because the head already ends
    // with one.
    const auto hash = [](std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
        return std::string(a) + std::string(b) + "$" + std::string(c) + "$" + std::string(d);
    };
    const std::string unknown = "not an Argon2id hash of version 19", parameters = "its parameters are not m=…,t=…,p=…",
                      beyond = "its cost is outside m=8p…262144,t=1…32,p=1…16",
                      bad_salt = "its salt is not Base64 of at least 8 bytes",
                      bad_output = "its hash is not Base64 of at least 4 bytes";
    // Each bound is just crossed or clearly broken: two lanes need m=16, so 15 is too little, and
    // 4294967296 is 2^32. A salt of 6 Base64 characters holds only 4 bytes. The 43 characters of
    // the output carry 258 bits for 32 bytes, so the last character has two spare bits that must
    // be zero; "w" is 48 and has them clear, "x" is 49 and does not.
    const struct {
        const char* name;
        std::string hash;
        std::optional<std::string> problem;
    } cases[] = {
        {"reference", hash(head, cost, salt, output), {}},
        {"old version", hash("$argon2id$v=16$", cost, salt, output), unknown},
        {"no version", hash("$argon2id$", cost, salt, output), unknown},
        {"argon2d", hash("$argon2d$v=19$", cost, salt, output), unknown},
        {"missing hash", head + cost + "$" + salt, unknown},
        {"parameters reordered", hash(head, "t=1,m=8,p=1", salt, output), parameters},
        {"parameter not decimal", hash(head, "m=8,t=x,p=1", salt, output), parameters},
        {"parameter beyond 32 bits", hash(head, "m=8,t=4294967296,p=1", salt, output), parameters},
        {"memory beyond a check's bound", hash(head, "m=4194304,t=1,p=1", salt, output), beyond},
        {"memory below 8 per lane", hash(head, "m=15,t=1,p=2", salt, output), beyond},
        {"no lanes", hash(head, "m=8,t=1,p=0", salt, output), beyond},
        {"salt with a stray character", hash(head, cost, "c2Fsd*NhbHRzYWx0", output), bad_salt},
        {"salt too short", hash(head, cost, "c2FsdA", output), bad_salt},
        {"another salt", hash(head, cost, "c2FsdHNhbHRzYWx1", output), {}},
        {"hash with padding", hash(head, cost, salt, output + "="), bad_output},
        {"hash with stray low bits", hash(head, cost, salt, "4Smw+8uJE9vkMuQHTI8JCch07funn1w88/v1CwyXAOx"), bad_output},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hash_problem(c.hash), c.problem);
        // A malformed hash makes verification return false rather than throw. The row with another
        // salt is well formed, yet it must not verify either.
        EXPECT_EQ(verify_password("correct horse", c.hash), std::string_view(c.name) == "reference");
    }
}

// Runs the command on `input` written to a pipe; returns status, output and error.
struct CommandResult {
    // 0 when a hash was printed, 1 when the input was refused.
    int status;
    std::string output, error;
};
CommandResult run_command(const std::string& input) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // The whole input is written before anything reads the pipe, so it has to fit the pipe's
    // buffer or this call would block for good. The longest input here is 4098 bytes; Linux gives
    // a pipe 64 KiB by default.
    EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // Without this the command would never see the end of an input that lacks a line end.
    close(fds[1]);
    char* out_text = nullptr;
    char* err_text = nullptr;
    std::size_t out_size = 0, err_size = 0;
    std::FILE* out = open_memstream(&out_text, &out_size);
    std::FILE* err = open_memstream(&err_text, &err_size);
    const int status = hash_password_command(fds[0], out, err, test::cheap);
    close(fds[0]);
    // The text and size of an open_memstream stream are only valid after a flush or close, so both
    // are closed before the result is built. The buffers then belong to the caller and are freed
    // after copying.
    std::fclose(out);
    std::fclose(err);
    CommandResult result{status, std::string(out_text, out_size), std::string(err_text, err_size)};
    std::free(out_text);
    std::free(err_text);
    return result;
}

TEST(HashPasswordCommand, PrintsTheHashOfOneLine) {
    // The line end, LF or CRLF, is not part of the password and may be missing; what follows the
    // first line is ignored.
    for (const char* input :
         {"correct horse\n", "correct horse\r\n", "correct horse", "correct horse\nsecond line\n"}) {
        SCOPED_TRACE(input);
        const auto result = run_command(input);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.error, "");
        // Guards the size() - 1 below against an empty output.
        ASSERT_TRUE(result.output.ends_with('\n'));
        const auto hash = result.output.substr(0, result.output.size() - 1);
        EXPECT_TRUE(verify_password("correct horse", hash)) << hash;
    }
}

TEST(HashPasswordCommand, RefusesWhatIsNoPassword) {
    // No input at all and an empty line are told apart. On a refusal standard output stays empty,
    // so a script cannot take an error message for a hash.
    const struct {
        std::string input;
        const char* error;
    } cases[] = {
        {"", "Error: no password line on standard input\n"},
        {"\n", "Error: the password is empty\n"},
        {"\r\n", "Error: the password is empty\n"},
        {std::string(4097, 'x') + "\n", "Error: the password is longer than 4096 bytes\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 20));
        const auto result = run_command(c.input);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.error, c.error);
    }
    // Exactly 4096 bytes pass. The CR must be taken off before the length is checked, or it would
    // make 4097.
    EXPECT_EQ(run_command(std::string(4096, 'x') + "\r\n").status, 0);
}

TEST(HashPasswordCommand, RunsAsASubcommandOfTheHub) {
    // TARNVALE_BINARY is a string literal joined into the command, in single quotes for the shell.
    // The doubled backslash leaves the \n for the shell's printf to turn into a line end.
    std::FILE* pipe = popen("printf 'correct horse\\n' | '" TARNVALE_BINARY "' hash-password", "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    // The shell reports the status of the last command in the pipeline, which is the hub. The
    // output was read to its end before, so the hub cannot be stuck on a full pipe.
    EXPECT_EQ(pclose(pipe), 0);
    ASSERT_TRUE(output.ends_with('\n')) << output;
    output.pop_back();
    // The subcommand is given no cost, so this pins the default one.
    EXPECT_TRUE(output.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << output;
    EXPECT_TRUE(verify_password("correct horse", output));
}

}  // namespace
}  // namespace tarnvale::access
