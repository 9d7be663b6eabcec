// modbus-test-server: a Modbus TCP server on libmodbus's server side for tests and trials. Serves
// the register map of a JSON file on 127.0.0.1:<port> to any number of clients, prints one line
// per write request it applies, reads the file again on SIGHUP (its values replace the served
// ones) and stops on SIGINT or SIGTERM.
#include <errno.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <modbus.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "register_map.h"

namespace {

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_reload = 0;

void OnSignal(int sig) { (sig == SIGHUP ? g_reload : g_stop) = 1; }

void Say(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

modbus_mapping_t* Load(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    Say("cannot read " + path + ": " + std::strerror(errno));
    return nullptr;
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto map = modbustest::ParseRegisterMap(text.str());
  if (!map) {
    Say(path + ": " + map.error());
    return nullptr;
  }
  return modbustest::NewMapping(*map);
}

// Receives one request on `fd` and answers it; false when the client is gone.
bool Serve(modbus_t* ctx, int fd, modbus_mapping_t* mapping) {
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  modbus_set_socket(ctx, fd);
  int rc = modbus_receive(ctx, query);
  if (rc == 0) return true;  // ignored (not for this server)
  if (rc < 0) return false;
  int header = modbus_get_header_length(ctx);
  auto write = modbustest::ParseWrite(query + header, rc - header);
  if (modbus_reply(ctx, query, rc, mapping) == -1) return false;
  if (write) Say((modbustest::InMapping(*write, *mapping) ? "" : "refused ") + Describe(*write));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: modbus-test-server MAP.json PORT\n");
    return 2;
  }
  const std::string path = argv[1];
  const int port = std::atoi(argv[2]);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);

  modbus_mapping_t* mapping = Load(path);
  if (mapping == nullptr) return 1;
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  int server = ctx ? modbus_tcp_listen(ctx, 16) : -1;
  if (server == -1) {
    std::fprintf(stderr, "modbus-test-server: cannot listen on 127.0.0.1:%d: %s\n", port,
                 modbus_strerror(errno));
    return 1;
  }
  Say("modbus-test-server listening on 127.0.0.1:" + std::to_string(port));
  fd_set clients;
  FD_ZERO(&clients);
  FD_SET(server, &clients);
  int fdmax = server;
  while (!g_stop) {
    if (g_reload) {
      g_reload = 0;
      if (modbus_mapping_t* fresh = Load(path)) {
        modbus_mapping_free(mapping);
        mapping = fresh;
        Say("reloaded " + path);
      }
    }
    fd_set ready = clients;
    timeval tick{0, 200000};  // signals are looked at between waits
    if (select(fdmax + 1, &ready, nullptr, nullptr, &tick) < 0) continue;
    for (int fd = 0; fd <= fdmax; ++fd) {
      if (!FD_ISSET(fd, &ready)) continue;
      if (fd == server) {
        int client = accept(server, nullptr, nullptr);
        if (client < 0 || client >= FD_SETSIZE) {
          if (client >= 0) close(client);
          continue;
        }
        FD_SET(client, &clients);
        fdmax = std::max(fdmax, client);
      } else if (!Serve(ctx, fd, mapping)) {
        close(fd);
        FD_CLR(fd, &clients);
      }
    }
  }
  for (int fd = 0; fd <= fdmax; ++fd) {
    if (FD_ISSET(fd, &clients)) close(fd);
  }
  modbus_free(ctx);
  modbus_mapping_free(mapping);
  Say("stopped");
  return 0;
}
