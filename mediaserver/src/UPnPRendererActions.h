/* SOAP actions of the renderers' ConnectionManager, AVTransport and
 * RenderingControl services: one request builder per action and typed
 * results through the caller's callback.
 *
 * Results: 0 success; -1 no response (connection failed or lost, or the
 * request was cancelled); -2 a success response whose output elements do
 * not match the outputs in number; otherwise the errorCode of the SOAP
 * fault (500 when it has none). With a result other than 0 every output
 * is 0 or null. Texts are valid during the call only. A builder given no
 * service sends nothing and never calls back. */
#ifndef UPNP_RENDERER_ACTIONS_H
#define UPNP_RENDERER_ACTIONS_H

#include "UPnPControlPoint.h"

#ifdef __cplusplus
extern "C" {
#endif

/* For actions without outputs. Like every callback here it may run with -1 before the builder
   returns, so whatever user points to must be ready before the builder is called. */
typedef void (*UPnPActionCallback)(UPnPService *service, int result, void *user);
/* The text is freed after the callback returns; copy it to keep it. */
typedef void (*UPnPTextCallback)(UPnPService *service, int result, void *user, const char *a);
/* For GetProtocolInfo a is Source and b is Sink; for GetTransportSettings they are PlayMode and
   RecQualityMode. */
typedef void (*UPnPText2Callback)(UPnPService *service, int result, void *user, const char *a, const char *b);
/* For GetTransportInfo the texts are state, status and speed; for GetDeviceCapabilities they are
   PlayMedia, RecMedia and RecQualityModes. */
typedef void (*UPnPText3Callback)(UPnPService *service, int result, void *user, const char *a, const char *b,
                                  const char *c);
/* An element whose text is not a number arrives as 0 with result 0, just like a real 0. */
typedef void (*UPnPU16Callback)(UPnPService *service, int result, void *user, unsigned short value);
/* Signed, for the keystones and the volume in dB. */
typedef void (*UPnPI16Callback)(UPnPService *service, int result, void *user, short value);
/* a is MinValue and b is MaxValue. */
typedef void (*UPnPI16PairCallback)(UPnPService *service, int result, void *user, short a, short b);
/* value is 0 or 1. A failure also gives 0, so look at result before taking it for "off". */
typedef void (*UPnPBoolCallback)(UPnPService *service, int result, void *user, int value);
/* Durations and times arrive as the text the renderer sent, without conversion to seconds; the two
   counts are signed. */
typedef void (*UPnPPositionInfoCallback)(UPnPService *service, int result, void *user, unsigned int Track,
                                         const char *TrackDuration, const char *TrackMetaData, const char *TrackURI,
                                         const char *RelTime, const char *AbsTime, int RelCount, int AbsCount);
/* NrTracks is the only number; MediaDuration stays text. */
typedef void (*UPnPMediaInfoCallback)(UPnPService *service, int result, void *user, unsigned int NrTracks,
                                      const char *MediaDuration, const char *CurrentURI,
                                      const char *CurrentURIMetaData, const char *NextURI,
                                      const char *NextURIMetaData, const char *PlayMedium, const char *RecordMedium,
                                      const char *WriteStatus);
/* The three numbers are signed, so a renderer's -1 arrives unchanged. */
typedef void (*UPnPConnectionInfoCallback)(UPnPService *service, int result, void *user, int RcsID,
                                           int AVTransportID, const char *ProtocolInfo,
                                           const char *PeerConnectionManager, int PeerConnectionID,
                                           const char *Direction, const char *Status);

/* Requests that may wait for one renderer address (not counting the one
 * under way); a builder finding that many sends nothing and calls back -1
 * at once. */
#define UPNP_CP_ACTION_QUEUE 8

/* Whether an action to the service would be refused now (its queue is
 * full). */
int UPnPActionQueueFull(UPnPService *service);

/* The errorCode of a SOAP fault body; 500 when it has none. */
int UPnPGetErrorCode(char *body, int length);

/* ConnectionManager. */
void UPnPInvoke_ConnectionManager_GetCurrentConnectionInfo(UPnPService *s, UPnPConnectionInfoCallback cb, void *user,
                                                           int ConnectionID);
/* The two lists arrive as whole texts and are not split into entries. */
void UPnPInvoke_ConnectionManager_GetProtocolInfo(UPnPService *s, UPnPText2Callback cb, void *user);
/* All the IDs come in one text, which the caller has to take apart. */
void UPnPInvoke_ConnectionManager_GetCurrentConnectionIDs(UPnPService *s, UPnPTextCallback cb, void *user);

/* AVTransport. */
void UPnPInvoke_AVTransport_GetCurrentTransportActions(UPnPService *s, UPnPTextCallback cb, void *user,
                                                       unsigned int InstanceID);
/* Speed has no default: null is sent as an empty element, so pass "1" for normal speed. */
void UPnPInvoke_AVTransport_Play(UPnPService *s, UPnPActionCallback cb, void *user, unsigned int InstanceID,
                                 const char *Speed);
/* As with the other actions without outputs, result 0 means that the renderer answered with status
   200; the body of the answer is not examined. */
void UPnPInvoke_AVTransport_Previous(UPnPService *s, UPnPActionCallback cb, void *user, unsigned int InstanceID);
void UPnPInvoke_AVTransport_Next(UPnPService *s, UPnPActionCallback cb, void *user, unsigned int InstanceID);
void UPnPInvoke_AVTransport_Stop(UPnPService *s, UPnPActionCallback cb, void *user, unsigned int InstanceID);
/* Delivers the play mode first, then the recording quality mode. */
void UPnPInvoke_AVTransport_GetTransportSettings(UPnPService *s, UPnPText2Callback cb, void *user,
                                                 unsigned int InstanceID);
/* Unit says how Target is to be read, for example "REL_TIME" with "0:01:30". Neither is checked
   before sending. */
void UPnPInvoke_AVTransport_Seek(UPnPService *s, UPnPActionCallback cb, void *user, unsigned int InstanceID,
                                 const char *Unit, const char *Target);
void UPnPInvoke_AVTransport_Pause(UPnPService *s, UPnPActionCallback cb, void *user, unsigned int InstanceID);
/* Each call takes a place in the renderer's queue, so a caller that polls can ask
   UPnPActionQueueFull first. */
void UPnPInvoke_AVTransport_GetPositionInfo(UPnPService *s, UPnPPositionInfoCallback cb, void *user,
                                            unsigned int InstanceID);
/* The state is the first text, for example "PLAYING" or "STOPPED". */
void UPnPInvoke_AVTransport_GetTransportInfo(UPnPService *s, UPnPText3Callback cb, void *user,
                                             unsigned int InstanceID);
/* Pass the URI and metadata unescaped, as the builder escapes them. Null metadata is sent as an
   empty element. */
void UPnPInvoke_AVTransport_SetAVTransportURI(UPnPService *s, UPnPActionCallback cb, void *user,
                                              unsigned int InstanceID, const char *CurrentURI,
                                              const char *CurrentURIMetaData);
/* All three outputs are texts, delivered whole. */
void UPnPInvoke_AVTransport_GetDeviceCapabilities(UPnPService *s, UPnPText3Callback cb, void *user,
                                                  unsigned int InstanceID);
/* The mode is sent as given, for example "NORMAL"; a mode the renderer rejects comes back as its
   fault code. */
void UPnPInvoke_AVTransport_SetPlayMode(UPnPService *s, UPnPActionCallback cb, void *user, unsigned int InstanceID,
                                        const char *NewPlayMode);
/* CurrentURIMetaData and NextURIMetaData are lent for the callback only, like every text. */
void UPnPInvoke_AVTransport_GetMediaInfo(UPnPService *s, UPnPMediaInfoCallback cb, void *user,
                                         unsigned int InstanceID);

/* RenderingControl. */
void UPnPInvoke_RenderingControl_GetHorizontalKeystone(UPnPService *s, UPnPI16Callback cb, void *user,
                                                       unsigned int InstanceID);
/* Channel names the audio channel, for example "Master"; null is sent as an empty element. */
void UPnPInvoke_RenderingControl_GetVolume(UPnPService *s, UPnPU16Callback cb, void *user, unsigned int InstanceID,
                                           const char *Channel);
/* PresetName is sent without comparing it to the names that ListPresets gives. */
void UPnPInvoke_RenderingControl_SelectPreset(UPnPService *s, UPnPActionCallback cb, void *user,
                                              unsigned int InstanceID, const char *PresetName);
/* Any value from 0 to 65535 is sent as it is; the renderer's own range is not consulted. */
void UPnPInvoke_RenderingControl_SetVolume(UPnPService *s, UPnPActionCallback cb, void *user, unsigned int InstanceID,
                                           const char *Channel, unsigned short DesiredVolume);
/* The names come as one text, not as a list. */
void UPnPInvoke_RenderingControl_ListPresets(UPnPService *s, UPnPTextCallback cb, void *user,
                                             unsigned int InstanceID);
/* The element is called DesiredVolume as in SetVolume, but the number is signed, so -256 goes out
   as "-256". */
void UPnPInvoke_RenderingControl_SetVolumeDB(UPnPService *s, UPnPActionCallback cb, void *user,
                                             unsigned int InstanceID, const char *Channel, short DesiredVolume);
/* value travels in the element DesiredRedVideoBlackLevel; the other setters with a plain value
   follow the same pattern with their own names. */
void UPnPInvoke_RenderingControl_SetRedVideoBlackLevel(UPnPService *s, UPnPActionCallback cb, void *user,
                                                       unsigned int InstanceID, unsigned short value);
void UPnPInvoke_RenderingControl_SetContrast(UPnPService *s, UPnPActionCallback cb, void *user,
                                             unsigned int InstanceID, unsigned short value);
/* Any DesiredLoudness other than 0 is sent as "true". */
void UPnPInvoke_RenderingControl_SetLoudness(UPnPService *s, UPnPActionCallback cb, void *user,
                                             unsigned int InstanceID, const char *Channel, int DesiredLoudness);
void UPnPInvoke_RenderingControl_SetBrightness(UPnPService *s, UPnPActionCallback cb, void *user,
                                               unsigned int InstanceID, unsigned short value);
/* Asks about one channel; the callback gets 0 or 1. */
void UPnPInvoke_RenderingControl_GetLoudness(UPnPService *s, UPnPBoolCallback cb, void *user,
                                             unsigned int InstanceID, const char *Channel);
void UPnPInvoke_RenderingControl_GetColorTemperature(UPnPService *s, UPnPU16Callback cb, void *user,
                                                     unsigned int InstanceID);
void UPnPInvoke_RenderingControl_GetSharpness(UPnPService *s, UPnPU16Callback cb, void *user,
                                              unsigned int InstanceID);
void UPnPInvoke_RenderingControl_GetContrast(UPnPService *s, UPnPU16Callback cb, void *user,
                                             unsigned int InstanceID);
void UPnPInvoke_RenderingControl_GetGreenVideoGain(UPnPService *s, UPnPU16Callback cb, void *user,
                                                   unsigned int InstanceID);
void UPnPInvoke_RenderingControl_SetRedVideoGain(UPnPService *s, UPnPActionCallback cb, void *user,
                                                 unsigned int InstanceID, unsigned short value);
void UPnPInvoke_RenderingControl_SetGreenVideoBlackLevel(UPnPService *s, UPnPActionCallback cb, void *user,
                                                         unsigned int InstanceID, unsigned short value);
/* Gives the limits for one channel, signed like the value of SetVolumeDB. */
void UPnPInvoke_RenderingControl_GetVolumeDBRange(UPnPService *s, UPnPI16PairCallback cb, void *user,
                                                  unsigned int InstanceID, const char *Channel);
void UPnPInvoke_RenderingControl_GetRedVideoBlackLevel(UPnPService *s, UPnPU16Callback cb, void *user,
                                                       unsigned int InstanceID);
void UPnPInvoke_RenderingControl_GetBlueVideoBlackLevel(UPnPService *s, UPnPU16Callback cb, void *user,
                                                        unsigned int InstanceID);
void UPnPInvoke_RenderingControl_GetBlueVideoGain(UPnPService *s, UPnPU16Callback cb, void *user,
                                                  unsigned int InstanceID);
void UPnPInvoke_RenderingControl_SetBlueVideoBlackLevel(UPnPService *s, UPnPActionCallback cb, void *user,
                                                        unsigned int InstanceID, unsigned short value);
/* A failure delivers 0 too, which reads as "not muted" unless result is checked. */
void UPnPInvoke_RenderingControl_GetMute(UPnPService *s, UPnPBoolCallback cb, void *user, unsigned int InstanceID,
                                         const char *Channel);
void UPnPInvoke_RenderingControl_SetBlueVideoGain(UPnPService *s, UPnPActionCallback cb, void *user,
                                                  unsigned int InstanceID, unsigned short value);
/* Signed, unlike the picture levels around it. */
void UPnPInvoke_RenderingControl_GetVerticalKeystone(UPnPService *s, UPnPI16Callback cb, void *user,
                                                     unsigned int InstanceID);
/* Negative values are sent with their sign. */
void UPnPInvoke_RenderingControl_SetVerticalKeystone(UPnPService *s, UPnPActionCallback cb, void *user,
                                                     unsigned int InstanceID, short value);
void UPnPInvoke_RenderingControl_GetBrightness(UPnPService *s, UPnPU16Callback cb, void *user,
                                               unsigned int InstanceID);
/* The response element is CurrentVolume as for GetVolume, but it is read as a signed number here. */
void UPnPInvoke_RenderingControl_GetVolumeDB(UPnPService *s, UPnPI16Callback cb, void *user, unsigned int InstanceID,
                                             const char *Channel);
void UPnPInvoke_RenderingControl_GetGreenVideoBlackLevel(UPnPService *s, UPnPU16Callback cb, void *user,
                                                         unsigned int InstanceID);
void UPnPInvoke_RenderingControl_GetRedVideoGain(UPnPService *s, UPnPU16Callback cb, void *user,
                                                 unsigned int InstanceID);
/* DesiredMute is sent as "true" for any value but 0 and as "false" for 0. */
void UPnPInvoke_RenderingControl_SetMute(UPnPService *s, UPnPActionCallback cb, void *user, unsigned int InstanceID,
                                         const char *Channel, int DesiredMute);
void UPnPInvoke_RenderingControl_SetGreenVideoGain(UPnPService *s, UPnPActionCallback cb, void *user,
                                                   unsigned int InstanceID, unsigned short value);
void UPnPInvoke_RenderingControl_SetSharpness(UPnPService *s, UPnPActionCallback cb, void *user,
                                              unsigned int InstanceID, unsigned short value);
/* Signed like the vertical keystone. */
void UPnPInvoke_RenderingControl_SetHorizontalKeystone(UPnPService *s, UPnPActionCallback cb, void *user,
                                                       unsigned int InstanceID, short value);
/* Unsigned, so a negative argument would be converted to a large value before it is sent. */
void UPnPInvoke_RenderingControl_SetColorTemperature(UPnPService *s, UPnPActionCallback cb, void *user,
                                                     unsigned int InstanceID, unsigned short value);

#ifdef __cplusplus
}
#endif

#endif
