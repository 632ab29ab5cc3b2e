// Keeps the process library non-empty while its sources are being written.
