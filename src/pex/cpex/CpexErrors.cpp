#include <stdio.h>
#include <string.h>

#include "ipc/wipc.h"
#include "pex/cpex/Cpex.h"

int pex_errno = 0;

// Library error number and text of every internal error index.
// clang-format off
const CpexErrRow T2_err_map[CPEX_ERR_ROWS] = {
    {0, ""},  // 0
    {3, "The PEX Server name specified on snk_mount()/src_mount()/msg_mount() call (or the default PEX Server if a Server name was not specified on the mount call) is not available (i.e., may not be running)."},  // 1
    {3, "The attempt by IPC to connect a channel to the PEX Server timed-out. (The server host machine may not be running.)"},  // 2
    {10, "The Sink/Source/Msg Mount Request failed. Unable to allocate IPC input and output buffers as the result of insufficient memory."},  // 3
    {24, "An invalid file descriptor was specified on an IPC call."},  // 4
    {6, "An operating system dependent error occurred during an IPC call"},  // 5
    {11, "No message is available to be read."},  // 6
    {10, "The IPC output buffer has overflowed."},  // 7
    {16, "An I/O error occurred during an IPC call."},  // 8
    {14, "Execution of I/O within the IPC has been interrupted by some asynchronous signal or event."},  // 9
    {24, "A file descriptor has been specified on an IPC call which is not currently open."},  // 10
    {24, "An invalid argument has been specified on an IPC call."},  // 11
    {10, "Insufficient system resources required to allocate memory."},  // 12
    {24, "The buffer provided on the IPC c_send()/ c_recv() call is smaller than the length of the message being sent/received."},  // 13
    {3, "The PEX application process has disconnected the channel."},  // 14
    {3, "The PEX Server has disconnected the channel. The PEX Server may have died. If the PEX Server is still running, check the Server's log file/stderr output for an explanation of the cause of the disconnect."},  // 15
    {3, "Server specified on the s_pex_bind() call is already present."},  // 16
    {18, "The PEX Server specified on the snk_mount()/src_mount()/msg_mount() call can not accept any more mounts; the maximum number of mounts which it can support has been reached."},  // 17
    {0, "Normal condition, no error."},  // 18
    {24, "An invalid 'timeval' argument has been specified on the IPC c_recv() call."},  // 19
    {24, "The Sink/Source/Msg Mount Request failed. IPC has attempted to connect to a file descriptor that is already connected to."},  // 20
    {42, "The PEX Server name specified on the snk_mount()/src_mount()/msg_mount() call (or the default PEX Server name if no name was specified on the call) is not defined in the system services file."},  // 21
    {0, "A client session has started. The user fd is in the user data element."},  // 22
    {24, "The PEX ipcroute file specified cannot be opened - No such file."},  // 23
    {42, "An invalid server name was specified: No port number found for this server."},  // 24
    {43, "A protocol error has been found in the current IPC message."},  // 25
    {19, "An invalid channel was specified on the PEX call."},  // 26
    {1, "The specified channel is not currently marked in-use (i.e., is not currently mounted)."},  // 27
    {3, "The channel has been disconnected. Either the PEX application process has disconnected the channel or the PEX application process/Server may have died. If the PEX Server is still running, check the Server's log file/stderr output for an explanation of the cause of the disconnect."},  // 28
    {19, "The specified channel is not a sink channel."},  // 29
    {19, "The specified channel is not a source channel."},  // 30
    {43, "The pex_appl.num_chan counter has been decremented below zero."},  // 31
    {43, "The pex_appl.num_snk_chan counter has been decremented below zero."},  // 32
    {43, "The pex_appl.num_src_chan counter has been decremented below zero."},  // 33
    {43, "The pex_appl.num_disconn counter has been decremented below zero."},  // 34
    {43, "The pex_appl.num_snk_disconn counter has been decremented below zero."},  // 35
    {43, "The pex_appl.num_src_disconn counter has been decremented below zero."},  // 36
    {43, "The pex_appl.num_chan count is greater than zero but no pex_channel[] elements are marked 'in-use'."},  // 37
    {1, "No sink channels are currently mounted."},  // 38
    {1, "No source channels are currently mounted."},  // 39
    {43, "An invalid IPC control code was provided as an input to the IPC ctl_func used by the PEX Library."},  // 40
    {17, "The PEX_SRC_DONT_CACHE flag may not be set on the src_mount() call; this option has not yet been implemented."},  // 41
    {15, "There are undefined bit flags set in the 'Flags' parameter."},  // 42
    {6, "The gethostname() system call failed: the IP address of the application workstation could not be found."},  // 43
    {31, "The src_ready() function is only available for use by a source client who has set the PEX_SRC_READY flag on the src_mount() call."},  // 44
    {31, "A src_ready() call has already been issued on this channel."},  // 45
    {7, "The source name length is invalid; it must be greater than zero and less than or equal to PEX_MAX_SOURCE_NAME characters."},  // 46
    {7, "The item name length is invalid; it must be greater than zero and less than or equal to 255 characters."},  // 47
    {7, "The next name length is invalid; it must be less than or equal to the 255."},  // 48
    {7, "The previous name length is invalid; it must be less than or equal to 255."},  // 49
    {7, "The PEX Server name length is invalid; it must be greater than zero and less than or equal to PEX_MAX_SERVER_NAME characters."},  // 50
    {15, "The value specified for the 'dwCacheSize' parameter on the src_mount() call is less than one (the minimum valid value)."},  // 51
    {29, "No source type flag (PEX_SRC_PAGE, PEX_SRC_RECORD, or PEX_SRC_ALTERNATIVE_DATA) was set in the 'dwFlags' parameter on the src_mount() call; one of these flags must be set."},  // 52
    {29, "Multiple source type flags (PEX_SRC_PAGE, PEX_SRC_RECORD, PEX_SRC_ALTERNATIVE_DATA) were set in the 'dwFlags' parameter on the src_mount() call; only one of these flags may be set."},  // 53
    {29, "Both the PEX_SRC_RECORD flag and the PEX_SRC_LINK flag were set in the 'Flags' parameter on the src_mount() call; it is invalid for a Record-based source client to specify the Source Link option."},  // 54
    {43, "The IPC c_bind() call is successful but all pex_channel[] elements are marked 'in-use'."},  // 55
    {10, "A malloc() system call to allocate an internal buffer/structure failed."},  // 56
    {41, "The PEX Server to which the client is attempting to mount is an incompatible version (i.e., Release 2.2.x)."},  // 57
    {14, "The application is attempting to interrupt one pex_read() call with another pex_read() call. This action is not allowed."},  // 58
    {43, "A message other than a Source/Sink/Msg Mount ACK or NAK has been received in response to a Source/Sink/Msg Mount Request."},  // 59
    {3, "Time-out has occurred while waiting for an ACK/NAK message to be received in response to a request message. A communications problem has occurred between the application and the PEX Server. Therefore, the channel has been disconnected."},  // 60
    {31, "An interactive source client is attempting to issue a request that may only be issued by a non-interactive source client."},  // 61
    {31, "A non-interactive source client is attempting to issue a request that may only be issued by an interactive source client."},  // 62
    {31, "The source client is attempting to issue a request that may only be issued by a Page-based source client."},  // 63
    {31, "The source client is attempting to issue a request that may only be issued by a Record-based source client."},  // 64
    {31, "A source client which does not accept Insert Requests is attempting to write an Insert Acknowledgment message."},  // 65
    {8, "The item name contains one or more characters which are either null or non-printable."},  // 66
    {3, "A message other than a Source Open ACK or NAK has been received in response to a Source Open Request. The application and PEX Server are out of sync. Therefore, the source channel has been disconnected."},  // 67
    {3, "A message other than a Source Close ACK or NAK has been received in response to a Source Close Request. The application and PEX Server are out of sync. Therefore, the source channel has been disconnected."},  // 68
    {3, "A message other than a Write ACK or Image/Update/Status NAK has been received in response to a Write Image/Update/Status Request. The application and PEX Server are out of sync. Therefore, the source channel has been disconnected."},  // 69
    {32, "The Status Text length is invalid; it must not exceed PEX_MAX_STATUS_TEXT characters."},  // 70
    {22, "The db_req_id is set to PEX_NO_REQ_ID. This ID must be set to the same value as in the corresponding PEX_MT_REQ_IMAGE message."},  // 71
    {30, "The 'length' specified for the contents of the source_name PEX_BUFFER exceeds the buffer size (i.e., max_length)."},  // 72
    {30, "The 'length' specified for the contents of the item_name PEX_BUFFER exceeds the buffer size (i.e., max_length)."},  // 73
    {30, "The 'length' specified for the contents of the text PEX_BUFFER exceeds the buffer size (i.e., max_length)."},  // 74
    {30, "The 'length' specified for the contents of the data PEX_BUFFER exceeds the buffer size (i.e., max_length)."},  // 75
    {32, "The Insert ACK/NAK text length is invalid; it must not exceed PEX_MAX_INSERT_ACK_SIZE characters."},  // 76
    {33, "The Global Update data length is invalid; it must not exceed PEX_MAX_DATA bytes."},  // 77
    {33, "The Status data length is invalid; it must not exceed PEX_MAX_DATA bytes."},  // 78
    {33, "The Insert data length is invalid; it must not exceed PEX_MAX_DATA bytes."},  // 79
    {39, "The Update Type value is invalid; this value must not exceed PEX_MAX_GBL_UPDATE_TYPE."},  // 80
    {6, "The gethostbyname() system call failed: the IP address of the application workstation could not be found."},  // 81
    {31, "A sink client has attempted to write a message which is not defined for a sink client; a sink client is only allowed to write PEX_MT_INSERT messages."},  // 82
    {31, "A source client has attempted to write a message which is not defined for a source client."},  // 83
    {43, "The Message Length specified in the Header Part of an incoming PEX IPC message is less than the sum of the Header Part Length and the Fixed Part Length."},  // 84
    {43, "An PEX IPC message has been received which contains a Fixed Part Information Element type which exceeds the maximum defined value."},  // 85
    {43, "An PEX IPC NAK message has been received which does not contain an PEX error code."},  // 86
    {31, "The PEX library has already been initialized."},  // 87
    {7, "The new name length is invalid; it must be greater than zero and less than or equal to 255."},  // 88
    {8, "The new name contains one or more characters which are either null or non-printable."},  // 89
    {15, "A read event handler is currently installed and the pex_read() iWaitFlag parameter has been set to a value other than PEX_NO_WAIT. (Blocked read calls can not be issued when a read event handler is installed.)"},  // 90
    {19, "The pex_read() call following an pex_read() call which returned PEX_MORE_DATA and/or PEX_MORE_TEXT specified a specific channel which does not match the channel on which more data/text remains."},  // 91
    {30, "The length of the source name in the incoming message exceeds the size (i.e., max_length) of the source_name PEX_BUFFER."},  // 92
    {30, "The length of the item name in the incoming message exceeds the size (i.e., max_length) of the item_name PEX_BUFFER."},  // 93
    {1, "No channels are currently mounted."},  // 94
    {43, "The pex_appl.num_disconn count is greater than zero but no pex_channel[] elements are marked 'in-use' and 'disconnected'."},  // 95
    {43, "The Message Length specified in the Header Part of an incoming PEX IPC message is not equivalent to the message length returned by the IPC c_recv() call."},  // 96
    {43, "An PEX IPC message has been received which contains an undefined Protocol Type."},  // 97
    {43, "An PEX IPC message has been received which contains an undefined PEX Library-to-Sink Distributor Message Type."},  // 98
    {43, "An PEX IPC message has been received which contains an undefined PEX Library-to-Source DBMS Message Type."},  // 99
    {30, "The text PEX_BUFFER 'max_length' field is less than or equal to zero, indicating that no text buffer is present."},  // 100
    {30, "The data PEX_BUFFER 'max_length' field is less than or equal to zero, indicating that no data buffer is present."},  // 101
    {43, "A message other than the first message in an PEX IPC message chain has a Fixed Part length greater than zero. Only the first message in an PEX IPC message chain may contain Fixed Part elements."},  // 102
    {43, "A message other than the first message in an PEX IPC message chain does not contain IPC_VIE_DATA as the first Variable Part element."},  // 103
    {43, "The length specified for the IPC_VIE_DATA element runs past the end of the message."},  // 104
    {3, "Too many interrupts have occurred while waiting to receive an PEX IPC message. A communications problem has occurred between the application and the PEX Server. Therefore, the channel has been disconnected."},  // 105
    {15, "An invalid value has been specified for the pex_read 'iWaitFlag' parameter. This parameter must be set to either PEX_WAIT, PEX_NO_WAIT, or a positive integer value representing a time interval in units of seconds."},  // 106
    {43, "An asynchronous NAK message has been received for a 2.2 sink client which contains an unexpected PEX error code. The status.code field in the PEX Status message has been set to PEX_SC_DISCONNECT by default."},  // 107
    {15, "The value specified for the 'Event' parameter on the pex_handler() call is not equal to PEX_EV_READ."},  // 108
    {15, "The PEX_SRC_SELECTIVE flag may not be set by a 3.2 or later application. By default, the application type will be 'interactive' and the cache type will be 'partial cache."},  // 109
    {6, "The cuserid() system call failed: the user's login name could not be found."},  // 110
    {7, "The length of the Velmora_user_name field in the 'pszUserName' parameter exceeds the maximum allowable length of PEX_MAX_PERMISSION_FIELD characters."},  // 111
    {44, "The length of the Application_Key field in the 'pszUserName' parameter exceeds the maximum allowable length of PEX_MAX_PERMISSION_FIELD characters."},  // 112
    {44, "The length of the 'IP address/Position' string exceeds the maximum allowable length of PEX_MAX_PERMISSION_FIELD characters."},  // 113
    {44, "The length of the Position field in the 'pszUserName' parameter exceeds the maximum allowable length of (PEX_MAX_PERMISSION_FIELD - 16) characters."},  // 114
    {39, "The application interface version specified in the 'iVersion' parameter must be PEX_VER_400."},  // 115
    {43, "A message has been received on a channel which is not marked in-use in the PEX Library's internal structures."},  // 116
    {36, "The value specified for the 'Request Type' parameter on the snk_open() call is undefined."},  // 117
    {37, "The length of the Application Attributes string provided on the snk_open() call exceeds the maximum allowable length of PEX_MAX_PERMISSION_FIELD characters."},  // 118
    {39, "The value specified for the 'Priority Class' parameter is less than zero (the minimum valid value)."},  // 119
    {39, "The value specified for the 'Priority Count' parameter is less than one (the minimum valid value)."},  // 120
    {31, "It is invalid for the 'source name' parameter to be set to a NULL pointer when an item name is supplied on the snk_close() call."},  // 121
    {31, "This PEX function may only be used by a 3.0.1 or later application (i.e., an application which has called pex_init())."},  // 122
    {43, "The pex_appl.num_trace_chan counter has been decremented below zero."},  // 123
    {6, "The fopen() system call to open the PEX IPC message trace file failed."},  // 124
    {6, "The fclose() system call to close the PEX IPC message trace file failed."},  // 125
    {43, "get_free_qbuf() was called to get an PEX_QBUF buffer prior to an PEX channel having been mounted."},  // 126
    {43, "An attempt was made to remove an entry from the incoming queue for this channel when the queue was empty."},  // 127
    {43, "An attempt was made to remove an entry from the outgoing queue for this channel when the queue was empty."},  // 128
    {43, "The num_in_qbufs count indicates that the incoming queue for this channel is empty."},  // 129
    {43, "The num_out_qbufs count for this channel is invalid. Either (a) this count is not equivalent to the number of buffers on the outgoing queue, or (b) the outgoing queue contains an invalid number of buffers."},  // 130
    {43, "The num_in_qbufs counter for this channel has been decremented below zero."},  // 131
    {43, "The num_out_qbufs counter for this channel has been decremented below zero."},  // 132
    {43, "The partial data flag is set in the PEX IPC message being parsed (indicating that this is not the end of the chain) but the num_in_qbufs counter indicates that there are no more buffers on the incoming queue."},  // 133
    {43, "The partial data flag is NOT set in the PEX IPC message being parsed (indicating that this is the end of the chain) but the num_in_qbufs counter indicates that there are more buffers on the incoming queue."},  // 134
    {14, "The application is attempting to interrupt an PEX call already in-progress on this channel with another PEX call on this same channel. This action is not allowed."},  // 135
    {31, "The src_ping() function is only available for use by a source client who has set the PEX_SRC_PING flag on the src_mount() call."},  // 136
    {31, "The src_access_lock() function is only available for use by a source client who has not set the PEX_SRC_SPG flag on the src_mount() call."},  // 137
    {31, "The src_spg() function is only available for use by a source client who has set the PEX_SRC_SPG flag on the src_mount() call."},  // 138
    {44, "The Access Lock length is invalid; it must be greater than zero."},  // 139
    {44, "The SPG List length is invalid; it must be greater than or equal to zero."},  // 140
    {39, "The SPG List Operator is set to an invalid value; the two valid values are PEX_SPG_INTERSECTION and PEX_SPG_UNION."},  // 141
    {31, "Neither the PEX_PF_SPG_LIST flag nor the PEX_PF_ATTRIBUTES flag was set in the 'dwFlags' parameter on the src_spg() call; one of these flags must be set."},  // 142
    {8, "An Application Number was not provided as the first component of the Application_Key field in the 'pszUserName' parameter on the snk_mount()/msg_mount() call."},  // 143
    {8, "The Application Number specified in the Application_Key field of the 'pszUserName' parameter must be >= 1 and <= PEX_MAX_APPL_NUMBER. Furthermore, it must be followed by a '.' if Application Attributes are provided."},  // 144
    {37, "An invalid Application Attribute has been provided. Attributes must be within the range 1 to PEX_MAX_APPL_ATTRIBUTE inclusive and must be preceded by a '.'"},  // 145
    {37, "The Application Attributes string must begin with a '.'"},  // 146
    {31, "This message type may only be written by a 3.0.1 or later application (i.e., an application which has called pex_init())."},  // 147
    {29, "Both the PEX_SRC_DONT_CACHE flag and the PEX_SRC_NON_INTERACTIVE flag were set on the src_mount() call; it is invalid for a non-interactive source client to disable caching in the PEX."},  // 148
    {29, "The PEX_SRC_PRIORITY flag was set and the PEX_SRC_CACHE_SINK_DRIVEN flag was not set on the src_mount() call; a source driven client may not receive priority information."},  // 149
    {31, "A status code was provided on the src_close() call which is not in the subset of status codes permitted on a src_close() call."},  // 150
    {31, "This PEX function may only be used by a 3.2 or later application."},  // 151
    {31, "A source client which has disabled caching in the PEX is attempting to issue a request that may only be issued by a client that has caching enabled in the PEX. (Caching is controlled by the PEX_SRC_DONT_CACHE flag on the src_mount() call.)"},  // 152
    {31, "A source client which has preemption enabled in the PEX is attempting to issue a request that may only be issued by a client that has disabled preemption in the PEX. (Preemption is controlled by the PEX_SRC_DONT_PREEMPT flag on the src_mount() call.)"},  // 153
    {29, "The PEX_SRC_ALTERNATIVE_DATA flag was set without the PEX_SRC_APPLICATION_CACHE flag being set on the src_mount() call; an 'alternative data' application must cache its own data."},  // 154
    {29, "The PEX_PF_ADD_ITEM_TO_CACHE flag was set without the PEX_SRC_APPLICATION_CACHE flag being set on the src_mount() call; only a source application which caches its own data can set the PEX_PF_ADD_ITEM_TO_CACHE flag."},  // 155
    {39, "The iPingRequestInterval parameter value was less than 1; the iPingRequestInterval parameter in src_mount and snk_mount calls must be greater than 0."},  // 156
    {39, "The iPingRequestInterval parameter value was less than 1; the iPingRequestInterval parameter in src_mount and snk_mount calls must be greater than 0."},  // 157
    {31, "The src_open_limit call can only be called by an application that had set the PEX_SRC_CACHE_SINK_DRIVEN flag on the src_mount call."},  // 158
    {39, "The iOpenRequestLimit parameter value was less than 0; the iOpenRequestLimit parameter in the src_open_limit() call must be greater than or equal to 0."},  // 159
    {39, "The cState parameter contained an invalid value; only PEX_S_CLOSED_RECOVER or PEX_S_CLOSED are valid."},  // 160
    {30, "The length of the group name in the incoming message exceeds the size (i.e., max_length) of the group PEX_BUFFER."},  // 161
    {7, "The Group name length is invalid; it must be less than PEX_MAX_GROUP_NAME."},  // 162
    {31, "The source client is attempting to issue a request that may only be issued by a Alternative-based source client."},  // 163
    {39, "The data_type variable value was not set correctly.  An Alternative-source client must set the data_type variable for all pex_write calls."},  // 164
    {31, "The PEX_SRC_CACHE_SINK_DRIVEN flag was not set in the src_mount() call and preemption was enabled (per the Velmora Global Configuration File); preemption must be disabled for a source driven client."},  // 165
    {31, "The PEX_SRC_PRIORITY flag was set in the src_mount() call and preemption was enabled (per the Velmora Global Configuration File); the client may not receive priority information if the PEX is performing preemption."},  // 166
    {31, "The PEX_SRC_APPLICATION_CACHE flag was set in the src_mount() call and preemption was enabled (per the Velmora Global Configuration File); preemption must be disabled if the source distributor is not caching."},  // 167
    {31, "The PEX_SRC_CACHE_SINK_DRIVEN flag was not set in the src_mount() call and 'remove unwatched items' was enabled (per the Velmora Global Configuration File); 'remove unwatched items' must be disabled for source driven clients."},  // 168
    {31, "The PEX_SRC_APPLICATION_CACHE flag was set in the src_mount() call and 'remove unwatched items' was enabled (per the Velmora Global Configuration File); 'remove unwatched items' must be disabled for source driven clients."},  // 169
    {31, "The PEX_SRC_CACHE_SINK_DRIVEN flag was set and the PEX_SRC_PRIORITY flag was not set in the src_mount() call and preemption was disabled (per the Velmora Global Configuration File); A sink driven application must enable preemption (either using the PEX or in the application)."},  // 170
    {39, "The src_group_close() function was called with an invalid status state (cState) argument; Only PEX_S_CLOSED_RECOVER and PEX_S_CLOSED status states are valid."},  // 171
    {39, "The src_group_close() function was called with an invalid status code (cInfoCode) argument; Only PEX_IC_NONE and user defined status codes are valid."},  // 172
    {39, "The src_close() function was called with an invalid status state (cState) argument; Only PEX_S_CLOSED_RECOVER and PEX_S_CLOSED status states are valid."},  // 173
    {39, "The src_close() function was called with an invalid status code (cInfoCode) argument; Only PEX_IC_NONE, PEX_IC_PREEMPTED, PEX_IC_NO_RESOURCES, PEX_IC_SRC_UNKNOWN, PEX_IC_TOO_MANY_ITEMS and user defined status codes are valid when the status state is set to PEX_S_CLOSED_RECOVER."},  // 174
    {39, "The src_close() function was called with an invalid status code (cInfoCode) argument; Only PEX_IC_NONE, PEX_IC_NO_RESOURCES, PEX_IC_NO_PERMISSION, PEX_IC_NON_UPDATING_ITEM, PEX_IC_SRC_UNKNOWN, PEX_IC_TOO_MANY_ITEMS and user defined status codes are valid when the status state is set to PEX_S_CLOSED."},  // 175
    {39, "The pex_write() function was called with an invalid status state; Only PEX_S_OK, PEX_S_STALE and PEX_S_NO_CHANGE status states are valid in an PEX_MT_ITEM_STATUS message."},  // 176
    {39, "The pex_write() function was called with an invalid status code; Only PEX_IC_NONE and user defined status codes are valid in an PEX_MT_ITEM_STATUS message when the status code is PEX_S_OK."},  // 177
    {39, "The pex_write() function was called with an invalid status code; Only PEX_IC_NONE and user defined status codes are valid in an PEX_MT_ITEM_STATUS message when the status code is PEX_S_STALE."},  // 178
    {39, "The pex_write() function was called with an invalid status code; Only PEX_IC_NONE, PEX_IC_FAILOVER_START, PEX_IC_FAILOVER_COMPLETE and user defined status codes are valid in an PEX_MT_ITEM_STATUS message when the status code is PEX_S_NO_CHANGE."},  // 179
    {39, "The pex_write() function was called with an invalid status state; Only PEX_S_OK, PEX_S_STALE and PEX_S_NO_CHANGE status states are valid in an PEX_MT_GROUP_STATUS message."},  // 180
    {39, "The pex_write() function was called with an invalid status code; Only PEX_IC_NONE and user defined status codes are valid in an PEX_MT_GROUP_STATUS message when the status code is PEX_S_OK."},  // 181
    {39, "The pex_write() function was called with an invalid status code; Only PEX_IC_NONE and user defined status codes are valid in an PEX_MT_GROUP_STATUS message when the status code is PEX_S_STALE."},  // 182
    {39, "The pex_write() function was called with an invalid status code; Only PEX_IC_NONE, PEX_IC_FAILOVER_START, PEX_IC_FAILOVER_COMPLETE and user defined status codes are valid in an PEX_MT_GROUP_STATUS message when the status code is PEX_S_NO_CHANGE."},  // 183
    {39, "The pex_write() function was called with an invalid status state; The status state must not exceed PEX_MAX_STATUS_STATE."},  // 184
    {39, "The group variable contained an invalid value; the group must not exceed PEX_MAX_GROUP."},  // 185
    {39, "The Broadcast data length is invalid; it must not exceed PEX_MAX_DATA bytes."},  // 186
    {39, "The pex_write() function was called with an invalid status state; Only PEX_S_OK and PEX_S_STALE status state are valid in PEX_MT_ITEM_IMAGE messages."},  // 187
    {39, "The pex_write() function was called with an invalid status code; Only PEX_IC_NONE and user defined status codes are valid in PEX_MT_ITEM_IMAGE messages."},  // 188
    {30, "The length of the next item name in the incoming message exceeds the size (i.e., max_length) of the next_name PEX_BUFFER."},  // 189
    {30, "The length of the prev item name in the incoming message exceeds the size (i.e., max_length) of the prev_name PEX_BUFFER."},  // 190
    {30, "The length of the new item name in the incoming message exceeds the size (i.e., max_length) of the new_name PEX_BUFFER."},  // 191
    {30, "The 'length' specified for the contents of the next_name PEX_BUFFER exceeds the buffer size (i.e., max_length)."},  // 192
    {30, "The 'length' specified for the contents of the prev_name PEX_BUFFER exceeds the buffer size (i.e., max_length)."},  // 193
    {30, "The 'length' specified for the contents of the new_name PEX_BUFFER exceeds the buffer size (i.e., max_length)."},  // 194
    {43, "The pex_appl.num_msg_chan counter has been decremented below zero."},  // 195
    {43, "The pex_appl.num_msg_disconn counter has been decremented below zero."},  // 196
    {31, "An WZTQD message client has attempted to write a message which is not defined for an WZTQD message client."},  // 197
    {1, "No WZTQD message channels are currently mounted."},  // 198
    {19, "The specified channel is not an WZTQD message channel."},  // 199
    {43, "An PEX IPC message has been received which contains an undefined PEX Library-to-WZTQD Message Type."},  // 200
    {31, "The specified Protocol Name could not be mapped to a Protocol ID; verify that the Protocol Name exists in the Ostrand WZTQ Identification File."},  // 201
    {30, "The length of the tags in the incoming message exceeds the size (i.e., max_length) of the tags PEX_BUFFER."},  // 202
    {30, "The tags length is invalid; it must be greater than zero and less than or equal to PEX_MAX_DATA."},  // 203
    {31, "It is invalid for the 'protocol name' parameter to be set to a NULL pointer when a tags field is supplied on the msg_close() call."},  // 204
    {7, "The protocol name length is invalid; it must be greater than zero and less than or equal to PEX_MAX_SOURCE_NAME characters."},  // 205
    {3, "Time-out has occurred while waiting for an ACK/NAK message to be received in response to a mount request message. A communications problem has occurred between the application and the Server."},  // 206
    {7, "The source name length is invalid; it must be less than or equal to PEX_MAX_SOURCE_NAME characters."},  // 207
    {7, "The item name length is invalid; it must be less than or equal to 255."},  // 208
    {45, " PEX is locked by another task."},  // 209
    {47, " winsocket error."},  // 210
    {10, " Task is not initialized."},  // 211
    {46, " Too many tasks."},  // 212
    {7, "The criteria name length is invalid; it must be greater than zero and less than or equal to 1000 characters."},  // 213
    {32, "The NAK text length is invalid; it must not exceed PEX_MAX_NAK_TEXT characters."},  // 214
    {43, "An error occurred during an IPC call"},  // 215
    {3, "The attempt by IPC to establish a channel for connecting applications has timed-out."},  // 216
    {11, "The service id needed for the bandwidth enhancement message is not present."},  // 217
    {32, "The Config NAK data length is invalid; it must not exceed PEX_MAX_DATA bytes."},  // 218
};
// clang-format on

static const char* const kErrorNames[48] = {
    "",
    "NO_SESSION",
    "MULTIPLE_ACCESS",
    "NET_DOWN",
    "SRC_DOWN",
    "PERMISSION",
    "SYSTEM",
    "NAME_LENGTH",
    "INVALID_NAME",
    "TOO_MANY_ITEMS",
    "NO_RESOURCE",
    "NO_DATA",
    "NOT_OPEN",
    "OVERFLOW",
    "INTERRUPT",
    "ARG",
    "IOERR",
    "NOT_IMPLEMENTED",
    "TOO_MANY_CHANNELS",
    "BAD_CHANNEL",
    "BAD_CONFIG",
    "BAD_GFIF",
    "BAD_DB_REQ_ID",
    "BAD_GSIF",
    "IPC_CONF_PARM",
    "NAME_MISMATCH",
    "NO_INFO",
    "SRC_UNKNOWN",
    "TEMPLATES",
    "SRC_TYPE",
    "BAD_BUF_LENGTH",
    "ILLEGAL_OP",
    "TEXT_LENGTH",
    "DATA_LENGTH",
    "TL_LENGTH",
    "BAD_TL",
    "REQ_TYPE",
    "ATTRIBUTES",
    "BAD_INSERT_ID",
    "OUT_OF_RANGE",
    "BAD_LOG_FILE",
    "INCOMPATIBLE",
    "SERVER_UNKNOWN",
    "INTERNAL",
    "BAD_LENGTH",
    "NO_RESPONSE",
    "",
    "",
};

// Library error number of each socket IPC error code 0..5.
static const int T2_map_wipc2err[6] = {0, 43, 6, 10, 10, 15};

static const char kNoName[] = "(none)";

const char* cpex_error_name(int error_number) {
  if (error_number < 0 || error_number >= 48) return "";
  return kErrorNames[error_number];
}

const char* proc_err(int index, int channel, const char* message, const char* source,
                     const char* item) {
  if (index < 0 || index >= CPEX_ERR_ROWS) return message;
  const CpexErrRow& row = T2_err_map[index];
  pex_errno = row.error_number;
  T2_pex_appl.last_error = row.error_number;
  snprintf(T2_pex_appl.error_text, sizeof T2_pex_appl.error_text,
           "pex_errno = %d on channel = %d\nmessage   = %s\nsource    = %s\nitem      = %s\n%s\n",
           row.error_number, channel, message != nullptr ? message : kNoName,
           source != nullptr ? source : kNoName, item != nullptr ? item : kNoName, row.text);
  return message;
}

int process_ipc_error(int channel, int code, const wipcError* err) {
  int number;
  if (code != 0) {
    number = code;
  } else if (err != nullptr) {
    number = (err->code >= 0 && err->code < 6) ? T2_map_wipc2err[err->code] : 43;
  } else {
    return 0;
  }
  pex_errno = number;
  T2_pex_appl.last_error = number;
  snprintf(T2_pex_appl.error_text, sizeof T2_pex_appl.error_text,
           "pex_errno = %d on channel = %d\n%s\nwipc_errno = %d  sys_errno = %d\n", number, channel,
           err != nullptr ? err->text : "", err != nullptr ? err->code : 0,
           err != nullptr ? err->sysErrno : 0);
  return number;
}

void Cwipc_error_init(wipcError* err) {
  if (err == nullptr) return;
  err->session = nullptr;
  err->code = 1;
  err->sysErrno = 0;
  snprintf(err->text, sizeof err->text, " ");
}
