// What the application tells the client besides its exit: status messages
// with CPU times and fraction done, network requests, traffic figures,
// trickle-up messages and upload requests with their results, trickle-down
// notices, the graphics modes and the web graphics and remote desktop
// notices. Called from the application's thread after start-up; none of
// these blocks, and a message that finds its channel full is dropped (the
// on-demand report says so) or kept pending for the timer thread.
#pragma once

// The graphics mode texts, indexed by mode: unsupported, hide, window,
// full screen, blank screen, reread preferences, quit.
constexpr int NUM_GRAPHICS_MODES = 7;
extern const char* const xml_graphics_modes[NUM_GRAPHICS_MODES];

// Sends CPU seconds, checkpoint CPU seconds and the fraction (unchanged) on
// status_out. 0 when sent or in standalone mode (nothing sent); RC_WRITE
// when the client has not read the previous message, or the timer thread is
// sending its own at that moment (this one is dropped).
[[nodiscard]] int dravo_report_progress(double cpu_time, double checkpoint_cpu_time,
                                        double fraction_done);
// The same with the id of another process of the application (0: none) and
// the traffic figures (0: left out).
[[nodiscard]] int dravo_report_progress_ext(double cpu_time, double checkpoint_cpu_time,
                                            double fraction_done, int other_pid, double bytes_sent,
                                            double bytes_received);

// The fraction the timer thread's periodic message reports, mapped into the
// client's range; negative means not set. Set returns 0.
int dravo_set_fraction_done(double fraction);
double dravo_get_fraction_done();

// The job's CPU seconds as last computed (earlier runs included). 0.
int dravo_job_cpu_time(double& out);

// Traffic figures for the periodic message.
void dravo_set_traffic(double bytes_sent, double bytes_received);

// Asks the client for the network; pending (nonzero) until it answers with
// "<network_available/>". done withdraws the request.
void dravo_want_network();
int dravo_network_pending();
void dravo_network_done();

// Writes trickle_up.xml (the variety line, then the message unchanged) and
// announces it on the next second. 0; RC_NO_OPTION without relay_trickle_up;
// RC_NULL_POINTER for a null text; RC_FOPEN or RC_WRITE when the file cannot
// be written (no notice then).
[[nodiscard]] int dravo_send_trickle_up(const char* variety, const char* message);

// Leaves the empty file "dravo_ufr_" + name asking the client to upload it,
// and announces it. 0, RC_NULL_POINTER for a null name, or RC_FOPEN.
[[nodiscard]] int dravo_request_upload(const char* logical_name);

// The client's upload result for name, or RC_NOT_FOUND before one arrived.
int dravo_upload_status(const char* logical_name);

// The name of a file of the slot directory containing "trickle_down",
// copied into buffer (length bytes, terminated; a name that does not fit is
// passed over, never cut); false when there is none
// (the directory is then not scanned again until the client says there is
// one) or trickle-down relaying is off. The files are left in place.
bool dravo_receive_trickle_down(char* buffer, int length);

// Texts of at most 255 characters the timer thread sends on graphics_out
// once the channel is free; ignored in standalone mode, and a longer text
// is ignored with a message rather than cut.
void dravo_set_web_graphics_url(const char* url);
void dravo_set_remote_desktop_addr(const char* addr);

// Internal to the runtime: the timer tick's sending steps, which send
// nothing without a segment.
struct RUNTIME_STATE;
// The periodic status message; the job's CPU figure is brought up to date
// even without a client.
void send_status_message(RUNTIME_STATE& s);
// The announcement of a new trickle-up message.
void send_trickle_up_notices(RUNTIME_STATE& s);
// channel_send on status_out, kept apart from the other thread's send.
bool send_status_text(RUNTIME_STATE& s, const char* text);
