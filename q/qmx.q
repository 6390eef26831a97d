/ qmx.q: loads the market-data front into this q process.
/
/   q q/qmx.q                     (from the directory that holds etc/pexed.cfg)
/   init`x          start in string mode       init"field"   start in field mode
/   ssub[`IDN;`IBM.N`VOD.L]       subscribe (service; items)
/   ussub[`IDN;`VOD.L]            drop items;   sub / usub: the same on `WSV_CHOICEWIRE
/
/ The library is libqmx.so on q's library path, or the file named by the
/ environment variable QMX_LIB. It calls the functions below on q's main
/ thread; redefine them after loading this script to handle the data:
/   f[s;x]      field mode: s the item names, x one string per record (the
/               record without its framing bytes), s[i] the item of x[i]
/   f[x]        string mode: x one string per record, fields ended by newlines
/   stt[s;t;n]  an item's status: item name, status text (symbols), state (int:
/               1 ok, 2 stale, 3 closed, 4 closed but recoverable, 5 unchanged)
/   rec[]       the connection is up;  dis[]  the connection is down
/ Records of one burst arrive in one call of f; stt, rec and dis come at once.

.qmx.lib:{$[count p:getenv`QMX_LIB;hsym`$$[p like "*.so";-3_p;p];`:libqmx]}[]

.qmx.init:.qmx.lib 2:(`init;1)
sub:.qmx.lib 2:(`sub;1)
usub:.qmx.lib 2:(`usub;1)
ssub:.qmx.lib 2:(`ssub;2)
ussub:.qmx.lib 2:(`ussub;2)

/ The default handlers print what arrives.
.qmx.stringf:{[x] -1 "f: ",string[count x]," record(s)"; {-1 "  ",-1_x} each x;}
.qmx.fieldf:{[s;x] {-1 string[x],": ",y}'[s;x];}
f:.qmx.stringf
stt:{[s;t;n] -1 "stt: ",string[s]," state ",string[n]," ",string t;}
rec:{-1 "rec: connection up";}
dis:{-1 "dis: connection down";}

/ init also gives f the rank of the mode it starts, while f is still one of
/ the defaults above; a refused init changes nothing.
init:{[x] r:.qmx.init x;
  if[(f~.qmx.stringf)|f~.qmx.fieldf; f::$[10h=type x;.qmx.fieldf;.qmx.stringf]];
  r}
