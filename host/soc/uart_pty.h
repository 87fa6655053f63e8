/*
 * Bridge between the UART model and a pseudo-terminal, so that a person can type into a
 * simulated console with a terminal program (screen, picocom) on the terminal's path.
 *
 * Octets typed on the terminal are fed to the UART's receiver; octets the UART sends are
 * written to the terminal. The terminal is raw: no echo, no line editing, no CR/LF
 * translation; the console itself echoes.
 */
#ifndef UART_PTY_H
#define UART_PTY_H

#include <string>

namespace uart_pty {

/* Opens the pseudo-terminal and connects it to the UART model (after
 * uart_model::reset()). Returns the terminal's path, empty on failure. */
std::string open();

/* Waits up to timeout_ms for typed octets and feeds them to the UART. Returns the number
 * fed, or -1 when the bridge is not open. */
int pump(int timeout_ms);

void close();

}  // namespace uart_pty

#endif
